// Parts of one file fetched by HTTP range requests over one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"

namespace morvika::net {

// The bytes [first, end) of a file.
struct Span {
  std::uint64_t first = 0, end = 0;
  bool operator==(const Span&) const = default;
};

// The spans in order with those that overlap, touch or lie at most gap bytes apart merged.
std::vector<Span> coalesce(std::vector<Span> spans, std::uint64_t gap);

// The Range header's value for the spans: "bytes=0-99,200-299".
std::string rangeHeader(const std::vector<Span>& spans);

// A Content-Range value "bytes first-last/total" as the span and the total; nothing when it
// does not read so (an unknown total "*" included).
std::optional<std::pair<Span, std::uint64_t>> parseContentRange(std::string_view value);

// One part of a range answer: the span it holds and its bytes (a view into the body).
struct Part {
  Span span;
  std::string_view bytes;
};

// The parts of a multipart/byteranges body whose Content-Type is contentType (with its
// boundary); each part's Content-Range must name total as the file's size and as many bytes
// as the part holds (verify errors otherwise).
Result<std::vector<Part>> parseMultipart(std::string_view contentType, std::string_view body,
                                         std::uint64_t total);

// How a fetch by ranges went, for the log line.
struct RangeCount {
  std::size_t requests = 0;
  std::uint64_t bytes = 0;  // body bytes received
  // How the server refused several ranges a request ("503"), "" when it did not; then the
  // spans went one a request.
  std::string severalRefused;
  // The requests the server refused and the bytes they asked for.
  std::size_t refusedRequests = 0;
  std::uint64_t refusedBytes = 0;
};

// ", several ranges a request refused (503), 1 request of 4000 bytes refused" for the log
// line; "" when nothing was refused.
std::string refusalNote(const RangeCount& count);

// Fetches the spans of the file at address, whose size is total, by range requests over the
// transfer's client, one connection (an address the transfer does not allow is refused before
// any request): several spans a request while the server answers with several
// parts, one a request once it answers with fewer or refuses several (any answer but a
// usable 206: 416 as some caches give, 429, 503, the whole file, a compressed body, parts it
// cannot read). got receives each span's bytes as soon as its answer is in; its error ends
// the fetch and is returned. Fails as a network error when the connection does (the stop
// token included); any other failure (verify) means the file cannot be had by ranges: a
// single range refused as above, a Content-Range or part that is not a span of this file's
// size, an answer holding more bytes than asked for; its text names each refusal.
// The transfer's progress hears of the bytes as they arrive, counted against those asked for.
Result<void> fetchRanges(std::stop_token stop, const net::Transfer& transfer,
                         std::string_view address, std::uint64_t total, std::vector<Span> spans,
                         const std::function<Result<void>(const Span&, std::string_view)>& got,
                         RangeCount& count);

}  // namespace morvika::net
