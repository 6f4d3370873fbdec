// Parts of one file fetched by HTTP range requests over one connection, and the release
// staged from the files a folder holds already plus the zip entries it lacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "manifest/release.hpp"
#include "net/http.hpp"

namespace morvika::apply {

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
// client's one connection: several spans a request while the server answers with several
// parts, one a request once it answers with fewer or refuses several (any answer but a
// usable 206: 416 as some caches give, 429, 503, the whole file, a compressed body, parts it
// cannot read). got receives each span's bytes as soon as its answer is in; its error ends
// the fetch and is returned. Fails as a network error when the connection does (the stop
// token included); any other failure (verify) means the file cannot be had by ranges: a
// single range refused as above, a Content-Range or part that is not a span of this file's
// size, an answer holding more bytes than asked for; its text names each refusal.
// downloadProgress hears of the bytes as they arrive, counted against those asked for.
Result<void> fetchRanges(std::stop_token stop, net::Client& client, std::string_view address,
                         std::uint64_t total, std::vector<Span> spans,
                         const std::function<Result<void>(const Span&, std::string_view)>& got,
                         RangeCount& count);

// What an update by ranges did, for the log line.
struct RangeStaged {
  std::string root;         // the staged extension root
  std::size_t files = 0;    // the release's files
  std::size_t fetched = 0;  // those fetched (the rest came from the folders or kept files)
  RangeCount wire;
};

// Stages the release under staging/"x" from its index: every file with the SHA-256 of one the
// folders hold (or one kept under kept from an earlier run) is copied, the others are fetched
// from the zip by ranges and kept under kept as they arrive, so a run cut short leaves them
// for the next. Fails as a network error when the server or connection does; any other
// failure says why the whole zip must serve: no usable index, an index that is not the
// zip's or whose files are not the signed tree, what is missing coming to more than half the
// zip's bytes, a server that will not answer ranges, bytes that are not the listed file.
Result<RangeStaged> stageByRanges(std::stop_token stop, net::Client& client,
                                  const manifest::ExtRelease& release,
                                  const std::vector<std::string>& folders,
                                  const std::string& staging, const std::string& kept);

}  // namespace morvika::apply
