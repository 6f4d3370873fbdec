/*
 * Fetches chosen byte spans of one file by HTTP range requests and accepts an answer only when it
 * holds those spans of a file of the expected size. fetchRanges sorts the spans, groups them into
 * batches, sends each batch's Range header from rangeHeader, and collects the answer in a
 * RangeSink capped a little above the bytes asked for. The body is then split by parseMultipart,
 * or read as one part through parseContentRange, and each asked span is cut from the part that
 * covers it and passed to got. When a batch of several spans is refused or answered unusably,
 * every later request carries one span and the batch is asked again; RangeCount keeps the
 * requests, bytes and refusals that refusalNote turns into text. One Arrival spans all the
 * requests and reports the end as fetchRanges returns.
 */
#include "net/ranges.hpp"

#include <algorithm>
#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "build_settings.hpp"
#include "net/agent.hpp"

namespace morvika::net {

namespace {

// At most this many spans a request: the header line stays well under the 8 KiB that
// servers commonly allow for one.
constexpr std::size_t kSpansPerRequest = 64;
// At most this many bytes asked for a request (a single larger span goes alone).
constexpr std::uint64_t kBytesPerRequest = 8 << 20;
// Room for the headers of each part of a multipart answer and for its framing.
constexpr std::uint64_t kPartOverhead = 256, kAnswerOverhead = 1024;

// Failures of this kind are tagged Sentinel::verify, which fetchRanges passes on as "the file
// cannot be had by ranges" rather than as a network error.
Error refused(std::string_view what) {
  return base::wrapw(Sentinel::verify, fmt::format("ranges: {}", what));
}

// An ASCII case-insensitive prefix test; a string shorter than the prefix never matches.
bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_iequal(s.substr(0, prefix.size()), prefix);
}

// from_chars on an unsigned type takes no sign or leading space, so "-1" fails. The pointer must
// reach the end, so "9x" fails too, and an empty view or a value past 64 bits is refused.
bool number(std::string_view s, std::uint64_t& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc{} && p == s.data() + s.size();
}

// The boundary parameter of a multipart Content-Type, unquoted; empty when there is none.
std::string boundaryOf(std::string_view type) {
  // Each turn skips past one ';' and takes the text up to the next ';' as a parameter. For example
  // "multipart/byteranges; boundary=\"B0\"" gives the parameter "boundary=\"B0\"", then B0. A
  // parameter with any other name goes round the loop again with semi already moved on.
  std::size_t semi = type.find(';');
  while (semi != std::string_view::npos) {
    type.remove_prefix(semi + 1);
    semi = type.find(';');
    std::string_view param = base::trim_space(type.substr(0, semi));
    if (!istarts(param, "boundary=")) continue;
    // Drops the 9 characters of "boundary=".
    param.remove_prefix(9);
    // Only a pair of quotes around the whole value is stripped; a lone quote stays part of the
    // boundary.
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') {
      param = param.substr(1, param.size() - 2);
    }
    return std::string(param);
  }
  return "";
}

// Tells the transfer's progress how the bytes asked for arrive, and that the fetch has ended.
struct Arrival {
  const net::Transfer& transfer;
  std::int64_t done = 0, total = 0;
  // progress lives in fetchRanges' scope, so this final report goes out with the last count on
  // every return, failures included.
  ~Arrival() { transfer.tell(done, total, true); }
  void add(std::size_t n) {
    // Body bytes include multipart headers and framing, so done is clamped to total. For example,
    // 30 bytes asked for over a multipart answer of several hundred bytes still reports 30, never
    // more.
    done = std::min(total, done + static_cast<std::int64_t>(n));
    transfer.tell(done, total, false);
  }
};

// Receives one range answer into memory, refusing more than cap bytes.
class RangeSink : public net::Sink {
 public:
  RangeSink(std::uint64_t cap, Arrival& progress) : cap_(cap), progress_(progress) {}

  // head_ is kept for fetchRanges, which reads its Content-Type and Content-Range after the
  // request. why_ holds the short reason that becomes RangeCount::severalRefused.
  Result<void> head(const net::Head& h) override {
    head_ = h;
    // A 200 means the server ignored the Range header and would send the whole file.
    if (h.status == 200) {
      why_ = "the whole file";
      return refuse(refused("the server answers a range request with the whole file"));
    }
    if (h.status != 206) {
      why_ = fmt::format("{}", h.status);
      return refuse(
          refused(fmt::format("the zip's address answers {} to a range request", h.status)));
    }
    if (!h.content_encoding.empty() && !base::ascii_iequal(h.content_encoding, "identity")) {
      // Its Content-Range would count compressed bytes, not the zip's.
      why_ = fmt::format("compressed, {}", h.content_encoding);
      return refuse(refused(
          fmt::format("a range answer compressed ({}), not the zip's bytes", h.content_encoding)));
    }
    // A declared length over the cap is refused before any body arrives.
    if (h.content_length && static_cast<std::uint64_t>(*h.content_length) > cap_) {
      return refuse(refused("the answer holds more than was asked for"));
    }
    return {};
  }

  Result<void> body(std::string_view chunk) override {
    // body_ never grows past cap_, so the subtraction cannot wrap.
    if (chunk.size() > cap_ - body_.size()) {
      return refuse(refused("the answer holds more than was asked for"));
    }
    body_ += chunk;
    // Progress counts every body byte as it arrives, framing included; Arrival::add clamps the
    // total.
    progress_.add(chunk.size());
    return {};
  }

  // refused_ lets fetchRanges tell a refusal by the sink apart from a failed connection, since
  // both make the client's get fail.
  Result<void> refuse(Error e) {
    refused_ = e;
    return base::fail(std::move(e));
  }

  std::uint64_t cap_;
  Arrival& progress_;
  net::Head head_;
  std::string body_;
  std::optional<Error> refused_;
  std::string why_;  // how the server refused the request, in short
};

}  // namespace

// For two refused requests after a refused batch, this gives ", several ranges a request refused
// (416), 2 requests of 30 bytes refused".
std::string refusalNote(const RangeCount& count) {
  if (count.refusedRequests == 0) return "";
  std::string out;
  if (!count.severalRefused.empty()) {
    out = fmt::format(", several ranges a request refused ({})", count.severalRefused);
  }
  return out + fmt::format(", {} {} of {} bytes refused", count.refusedRequests,
                           count.refusedRequests == 1 ? "request" : "requests", count.refusedBytes);
}

// Sorts by first byte, drops empty or inverted spans, and extends the last kept span whenever the
// next begins at most gap bytes past its end. For example {0,10},{11,20} with gap 1 gives 11 <=
// 10+1, so {0,20}. std::max keeps a span lying inside the previous one, such as {5,8} in {0,10},
// from shortening it.
std::vector<Span> coalesce(std::vector<Span> spans, std::uint64_t gap) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (s.end <= s.first) continue;
    if (!out.empty() && s.first <= out.back().end + gap) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::string rangeHeader(const std::vector<Span>& spans) {
  std::string out = "bytes=";
  for (const Span& s : spans) {
    if (&s != &spans.front()) out += ',';
    // end is exclusive and the header's last byte is inclusive, so {20,21} is written "20-20".
    out += fmt::format("{}-{}", s.first, s.end - 1);
  }
  return out;
}

// Takes "bytes " case-insensitively after trimming, then needs a dash before the slash and three
// plain numbers. It refuses a "*" total, first > last, and a last byte at or past the total, so
// "bytes 0-100/100" is refused. The span returned ends at last+1.
std::optional<std::pair<Span, std::uint64_t>> parseContentRange(std::string_view v) {
  v = base::trim_space(v);
  if (!istarts(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-'), slash = v.find('/');
  std::uint64_t first = 0, last = 0, total = 0;
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash ||
      !number(v.substr(0, dash), first) || !number(v.substr(dash + 1, slash - dash - 1), last) ||
      !number(v.substr(slash + 1), total) || first > last || last >= total) {
    return std::nullopt;
  }
  return std::pair{Span{first, last + 1}, total};
}

Result<std::vector<Part>> parseMultipart(std::string_view contentType, std::string_view body,
                                         std::uint64_t total) {
  const std::string boundary = boundaryOf(contentType);
  if (boundary.empty()) return base::fail(refused("a multipart answer without its boundary"));
  const std::string delimiter = "--" + boundary;
  // The first delimiter opens the body or a line of its own.
  std::size_t at = body.starts_with(delimiter) ? 0 : body.find("\n" + delimiter);
  if (at == std::string_view::npos) return base::fail(refused("a multipart answer without parts"));
  // Skips past the delimiter, and past the newline before it when it was found on a line of its
  // own.
  at += body[at] == '\n' ? 1 + delimiter.size() : delimiter.size();
  std::vector<Part> parts;
  for (;;) {
    // After a delimiter, "--" marks the closing one. Anything else starts a part.
    if (body.substr(at).starts_with("--")) return parts;  // the closing delimiter
    // The rest of the delimiter's line, then the part's headers up to an empty line.
    std::optional<std::pair<Span, std::uint64_t>> range;
    // The first line read is the rest of the delimiter's own line, usually empty, and is skipped.
    bool first = true;
    for (;;) {
      const std::size_t eol = body.find('\n', at);
      if (eol == std::string_view::npos) return base::fail(refused("a multipart answer cut short"));
      std::string_view line = body.substr(at, eol - at);
      at = eol + 1;
      // Lines may end in LF or CRLF.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first) {
        first = false;
        continue;
      }
      if (line.empty()) break;
      // Skips the 14 characters of "content-range:". A later Content-Range line replaces an
      // earlier one.
      if (istarts(line, "content-range:")) range = parseContentRange(line.substr(14));
    }
    if (!range || range->second != total) {
      return base::fail(refused("a part whose Content-Range is not a span of the zip"));
    }
    const std::uint64_t len = range->first.end - range->first.first;
    // The part's length comes from its Content-Range, not from searching for the next delimiter.
    // So bytes that look like a newline or a delimiter, such as "--B", may lie inside a part.
    if (len > body.size() - at) return base::fail(refused("a multipart answer cut short"));
    parts.push_back({range->first, body.substr(at, static_cast<std::size_t>(len))});
    at += static_cast<std::size_t>(len);
    std::size_t next = at;
    // Exactly one line break may separate a part from the next delimiter. For example "bytes
    // 0-1/100" over "abc" leaves "c\r\n--B0" here, which fails.
    if (body.substr(next).starts_with("\r\n")) {
      next += 2;
    } else if (body.substr(next).starts_with("\n")) {
      next += 1;
    }
    if (!body.substr(next).starts_with(delimiter)) {
      return base::fail(refused("a part holds more bytes than its Content-Range names"));
    }
    at = next + delimiter.size();
  }
}

Result<void> fetchRanges(std::stop_token stop, const net::Transfer& transfer,
                         std::string_view address, std::uint64_t total, std::vector<Span> spans,
                         const std::function<Result<void>(const Span&, std::string_view)>& got,
                         RangeCount& count) {
  // Checked once, before any request is made.
  if (!transfer.allows(address)) {
    return base::fail(base::wrapw(Sentinel::verify, fmt::format("허용 안 된 주소 {}", address)));
  }
  // Sorted so each Range header asks in ascending order. The spans are not merged here, so
  // overlapping spans are each asked for.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  std::deque<Span> todo(spans.begin(), spans.end());
  // Declared before the loop so that its destructor sends the finished report on every return
  // below.
  Arrival progress{transfer};
  // The progress total is the sum of the span lengths: three 10-byte spans give 30.
  for (const Span& s : spans)
    progress.total += static_cast<std::int64_t>(s.end - s.first);
  transfer.tell(0, progress.total, false);
  // several starts true and only ever turns false, so once the fetch falls back it stays at one
  // span a request.
  bool several = true;
  while (!todo.empty()) {
    std::vector<Span> batch;
    std::uint64_t asked = 0;
    // Takes up to kSpansPerRequest spans, or 1 once several is false, and stops before the bytes
    // asked would pass kBytesPerRequest. The first span always goes in, so a batch is never empty
    // and a span larger than the limit goes alone.
    while (!todo.empty() && batch.size() < (several ? kSpansPerRequest : 1)) {
      const std::uint64_t len = todo.front().end - todo.front().first;
      if (!batch.empty() && asked + len > kBytesPerRequest) break;
      batch.push_back(todo.front());
      todo.pop_front();
      asked += len;
    }
    const std::vector<std::string> headers = {
        UserAgentHeader(),
        "Range: " + rangeHeader(batch),
    };
    // For two 10-byte spans the cap is 20+1024+2*256 = 1556 bytes; a body longer than that is
    // refused by the sink.
    RangeSink sink(asked + kAnswerOverhead + kPartOverhead * batch.size(), progress);
    auto head = transfer.client.get(stop, address, headers, sink);
    // Counted whether or not the answer can be used.
    ++count.requests;
    count.bytes += sink.body_.size();
    // A failure that the sink did not cause is the connection's. Verify errors from the client
    // pass through unchanged, and all others are wrapped as network errors so the caller can tell
    // them apart.
    if (!head && !sink.refused_) {
      if (base::is(head.error(), Sentinel::verify)) return base::fail(std::move(head).error());
      return base::fail(base::wrapw(Sentinel::network, head.error()));
    }
    std::optional<Error> problem = sink.refused_;
    std::vector<Part> parts;
    // The full Content-Type goes to parseMultipart, which takes the boundary from it.
    if (!problem && istarts(sink.head_.content_type, "multipart/byteranges")) {
      auto read = parseMultipart(sink.head_.content_type, sink.body_, total);
      if (read) {
        parts = std::move(*read);
      } else {
        problem = std::move(read).error();
        sink.why_ = "unreadable parts";
      }
    } else if (!problem) {
      // A single-part 206 must name the file's size and exactly as many bytes as the body holds.
      const auto range = parseContentRange(sink.head_.content_range);
      if (!range || range->second != total ||
          range->first.end - range->first.first != sink.body_.size()) {
        problem = refused(fmt::format("a Content-Range {} that is not a span of the zip",
                                      sink.head_.content_range));
        sink.why_ = "a wrong Content-Range";
      } else {
        parts.push_back({range->first, sink.body_});
      }
    }
    // The refused bytes are those asked for, not those received.
    if (problem) {
      ++count.refusedRequests;
      count.refusedBytes += asked;
      if (several && batch.size() > 1) {
        // Servers and caches that cannot answer several ranges at once often serve one.
        several = false;
        // Refusals that set no why_, such as a declared length over the cap, are noted as "a bad
        // answer".
        count.severalRefused = sink.why_.empty() ? "a bad answer" : sink.why_;
        todo.insert(todo.begin(), batch.begin(), batch.end());
        continue;
      }
      // A refused single span ends the fetch with the refusal's text and the note of every refusal
      // so far.
      return base::fail(
          Error(fmt::format("{}{}", problem->text(), refusalNote(count)), Sentinel::verify));
    }
    std::vector<Span> missed;
    for (const Span& s : batch) {
      // A span is served by any part covering it wholly, so a server that merged neighbouring
      // spans into one part still serves each of them.
      const auto part = std::find_if(parts.begin(), parts.end(), [&](const Part& p) {
        return p.span.first <= s.first && s.end <= p.span.end;
      });
      if (part == parts.end()) {
        missed.push_back(s);
        continue;
      }
      // The bytes are cut at the span's offset in its part: span {505,510} in part {500,510} gives
      // substr(5, 5).
      MORVIKA_TRY(got(s, part->bytes.substr(static_cast<std::size_t>(s.first - part->span.first),
                                            static_cast<std::size_t>(s.end - s.first))));
    }
    // No asked span was served. For example, two spans answered with the first span's part alone
    // serve one and miss one; that one then goes alone, and the same part answered again misses it
    // here and ends the fetch.
    if (missed.size() == batch.size()) {
      ++count.refusedRequests;
      count.refusedBytes += asked;
      if (several && batch.size() > 1) {
        several = false;
        count.severalRefused = "other ranges";
        todo.insert(todo.begin(), batch.begin(), batch.end());
        continue;
      }
      return base::fail(Error(
          fmt::format("{}{}",
                      refused("the server answered with other ranges than were asked for").text(),
                      refusalNote(count)),
          Sentinel::verify));
    }
    // Spans already served are not asked again. Only the missed ones go back, ahead of the spans
    // still to do.
    if (!missed.empty()) {
      // Fewer parts than ranges asked for: the rest one at a time.
      several = false;
      todo.insert(todo.begin(), missed.begin(), missed.end());
    }
  }
  return {};
}

}  // namespace morvika::net
