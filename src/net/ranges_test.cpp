/*
 * Checks the range helpers on fixed inputs, and fetchRanges against a loopback HTTPS server whose
 * answers each case sets. The table tests feed coalesce, parseContentRange and parseMultipart
 * well-formed and malformed inputs, and match errors by substring. The FetchRanges fixture builds
 * a 1000-byte file; each test sets srv's answer and calls fetch, which resets count and records
 * each span's bytes in got by its first byte. got is kept between calls, so the looping tests
 * clear it before each case.
 */
#include "net/ranges.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/https_server.hpp"

namespace morvika::net {
namespace {

using ::testing::HasSubstr;

TEST(Ranges, CoalescesNeighbours) {
  struct Case {
    std::vector<Span> in;
    std::uint64_t gap;
    std::vector<Span> out;
  };
  // The cases cover an empty input, spans touching at gap 0, a gap of 1 bridging one missing byte,
  // unsorted input, a span inside another, a gap of 512 bridging 5 bytes but not 570, and an empty
  // span {5,5} being dropped.
  const Case cases[] = {
      {{}, 0, {}},
      {{{0, 10}, {10, 20}}, 0, {{0, 20}}},
      {{{0, 10}, {11, 20}}, 0, {{0, 10}, {11, 20}}},
      {{{0, 10}, {11, 20}}, 1, {{0, 20}}},
      {{{30, 40}, {0, 10}, {5, 8}}, 0, {{0, 10}, {30, 40}}},
      {{{0, 10}, {5, 30}, {600, 700}}, 512, {{0, 30}, {600, 700}}},
      {{{5, 5}, {7, 9}}, 0, {{7, 9}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coalesce(c.in, c.gap), c.out);
  // Exclusive ends become inclusive last bytes, so a one-byte span reads "20-20".
  EXPECT_EQ(rangeHeader({{0, 10}, {20, 21}}), "bytes=0-9,20-20");
}

TEST(Ranges, ReadsContentRange) {
  using R = std::optional<std::pair<Span, std::uint64_t>>;
  struct Case {
    const char* value;
    R want;
  };
  // The cases cover the unit in any case with spaces around it, an unknown "*" total, an inverted
  // span, a last byte equal to the total, a missing span, a missing total, another unit and a
  // sign.
  const Case cases[] = {
      {"bytes 0-9/100", R({{0, 10}, 100})}, {" Bytes 90-99/100 ", R({{90, 100}, 100})},
      {"bytes 0-9/*", std::nullopt},        {"bytes 9-0/100", std::nullopt},
      {"bytes 0-100/100", std::nullopt},    {"bytes */100", std::nullopt},
      {"bytes 0-9", std::nullopt},          {"items 0-9/100", std::nullopt},
      {"bytes -1-9/100", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseContentRange(c.value), c.want) << c.value;
}

// Each part starts with CRLF before its delimiter, so a body is the parts joined, then
// "\r\n--B0--\r\n".
std::string part(std::string_view range, std::string_view bytes) {
  return fmt::format("\r\n--B0\r\nContent-Type: application/zip\r\nContent-Range: {}\r\n\r\n{}",
                     range, bytes);
}

TEST(Ranges, ReadsMultipartAnswers) {
  // The part bytes hold CRLF and "--B", which shows lengths are taken from Content-Range rather
  // than from searching for the delimiter.
  const std::string good =
      part("bytes 0-4/100", "ab\r\nc") + part("bytes 50-52/100", "--B") + "\r\n--B0--\r\n";
  const auto parts = parseMultipart("multipart/byteranges; boundary=B0", good, 100);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].span, (Span{0, 5}));
  EXPECT_EQ((*parts)[0].bytes, "ab\r\nc");
  EXPECT_EQ((*parts)[1].span, (Span{50, 53}));
  EXPECT_EQ((*parts)[1].bytes, "--B");
  // A quoted boundary reads the same.
  EXPECT_TRUE(parseMultipart("multipart/byteranges; boundary=\"B0\"", good, 100));

  struct Case {
    const char* what;
    std::string type, body;
    std::uint64_t total;
    const char* says;
  };
  // "another boundary" fails because the body holds no "--C". "a part cut short" names 10 bytes
  // but holds 3. The last case has no Content-Range line at all.
  const Case cases[] = {
      {"no boundary", "multipart/byteranges", good, 100, "without its boundary"},
      {"another boundary", "multipart/byteranges; boundary=C", good, 100, "without parts"},
      {"another file's size", "multipart/byteranges; boundary=B0", good, 101,
       "not a span of the zip"},
      {"a part longer than its range", "multipart/byteranges; boundary=B0",
       part("bytes 0-1/100", "abc") + "\r\n--B0--\r\n", 100, "more bytes than"},
      {"a part cut short", "multipart/byteranges; boundary=B0", part("bytes 0-9/100", "abc"), 100,
       "cut short"},
      {"a part without a range", "multipart/byteranges; boundary=B0",
       "\r\n--B0\r\nContent-Type: x\r\n\r\nabc\r\n--B0--\r\n", 100, "not a span of the zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parseMultipart(c.type, c.body, c.total);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
  }
}

// A file of 1000 bytes fetched by ranges from a server on loopback: what each span receives,
// the requests made, and the failure when the answers cannot serve.
class FetchRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    // Byte i is the letter i mod 26, so spans at different offsets receive different text.
    for (int i = 0; i < 1000; ++i)
      file += static_cast<char>('a' + i % 26);
  }
  // Fetches spans of /f; got holds what each span received, by its first byte, and progress
  // hears how it goes.
  Result<void> fetch(const std::vector<Span>& spans) {
    // A new client for each fetch.
    net::Client client(srv.client_options());
    count = {};
    // The transfer allows every address. The default stop token never asks the fetch to stop.
    return fetchRanges(
        {}, net::Transfer{client, [](std::string_view) { return true; }, progress},
        srv.site_url("/f"), 1000, spans,
        [this](const Span& s, std::string_view bytes) -> Result<void> {
          got[s.first] = bytes;
          return {};
        },
        count);
  }
  testing::HttpsServer srv;
  std::string file;
  std::map<std::uint64_t, std::string> got;
  RangeCount count;
  net::Progress progress;
};

TEST_F(FetchRanges, SeveralRangesInOneAnswer) {
  // As nginx answers them, the parts in the order asked.
  std::string body;
  for (const auto& [first, last] : {std::pair{0, 9}, std::pair{500, 509}, std::pair{990, 999}}) {
    body += fmt::format(
        "\r\n--B0\r\nContent-Type: application/zip\r\nContent-Range: bytes {}-{}/1000"
        "\r\n\r\n{}",
        first, last, file.substr(first, last - first + 1));
  }
  body += "\r\n--B0--\r\n";
  srv.fixed("/f", 206, {{"Content-Type", "multipart/byteranges; boundary=B0"}}, body);
  std::vector<std::pair<std::int64_t, bool>> told;
  // Every report must carry the total 30 of the three 10-byte spans.
  progress = [&](std::int64_t done, std::int64_t total, bool finished) {
    EXPECT_EQ(total, 30);
    told.emplace_back(done, finished);
  };
  // The spans are given out of order; the Range header checked below shows them sorted.
  const auto r = fetch({{990, 1000}, {0, 10}, {500, 510}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got,
            (std::map<std::uint64_t, std::string>{
                {0, file.substr(0, 10)}, {500, file.substr(500, 10)}, {990, file.substr(990)}}));
  EXPECT_EQ(count.requests, 1u);
  EXPECT_EQ(srv.last_header("/f", "Range"), "bytes=0-9,500-509,990-999");
  ASSERT_FALSE(told.empty());
  // The last report is the finished one, with all 30 bytes done.
  EXPECT_EQ(told.back(), (std::pair<std::int64_t, bool>{30, true}));
}

TEST_F(FetchRanges, AnswersThatCannotServe) {
  const auto part = [](std::string range) {
    return std::vector<std::pair<std::string, std::string>>{{"Content-Range", std::move(range)}};
  };
  struct Case {
    const char* what;
    std::function<void(testing::HttpsServer&)> serve;
    const char* says;
    int requests;
    std::size_t spans;  // spans that received their bytes before the failure
    bool network;
  };
  // Each case first refuses the two-span batch, then the single span asked on its own, hence 2
  // requests. Only the case whose first answer serves span 0 delivers any bytes.
  const Case cases[] = {
      {"the whole file", [&](testing::HttpsServer& s) { s.fixed("/f", 200, {}, file); },
       "with the whole file", 2, 0, false},
      {"one part for two ranges, then the same part again",
       [&](testing::HttpsServer& s) {
         s.fixed("/f", 206, part("bytes 0-9/1000"), file.substr(0, 10));
       },
       "other ranges than were asked for", 2, 1, false},
      {"another file's size",
       [&](testing::HttpsServer& s) {
         s.fixed("/f", 206, part("bytes 0-9/999"), file.substr(0, 10));
       },
       "not a span of the zip", 2, 0, false},
      {"more bytes than the range",
       [&](testing::HttpsServer& s) {
         // 20 bytes fit under the sink's cap, but the 10-byte Content-Range does not match the
         // body's length.
         s.fixed("/f", 206, part("bytes 0-9/1000"), file.substr(0, 20));
       },
       "not a span of the zip", 2, 0, false},
      {"a body far larger than asked for",
       [&](testing::HttpsServer& s) {
         // 5000 bytes exceed the cap of either request, so the sink refuses them.
         s.fixed("/f", 206, part("bytes 0-9/1000"), std::string(5000, 'x'));
       },
       "more than was asked for", 2, 0, false},
      {"no range at all", [&](testing::HttpsServer& s) { s.fixed("/f", 416, {}, ""); },
       "answers 416 to a range request, several ranges a request refused (416), 2 requests of 30 "
       "bytes refused",
       2, 0, false},
      // A busy server serves the whole zip no better: that request says so.
      {"a busy server", [&](testing::HttpsServer& s) { s.fixed("/f", 503, {}, ""); }, "503", 2, 0,
       false},
      {"a compressed answer",
       [&](testing::HttpsServer& s) {
         s.fixed("/f", 206, {{"Content-Range", "bytes 0-9/1000"}, {"Content-Encoding", "gzip"}},
                 file.substr(0, 10));
       },
       "compressed (gzip)", 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    got.clear();
    c.serve(srv);
    // Two 10-byte spans, so the first batch has several spans and can fall back.
    const auto r = fetch({{0, 10}, {500, 510}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
    EXPECT_EQ(base::is(r.error(), Sentinel::network), c.network);
    EXPECT_EQ(count.requests, static_cast<std::size_t>(c.requests));
    EXPECT_EQ(got.size(), c.spans);
  }
}

// Servers and caches that refuse several ranges a request (nginx set to answer 503 to them,
// Varnish's 416, a rate limit's 429) serve every span one a request, said once in the count.
TEST_F(FetchRanges, ARefusalOfSeveralRangesFallsBackToOneARequest) {
  // code is the status used to refuse several ranges in one request.
  for (int code : {416, 429, 503}) {
    SCOPED_TRACE(code);
    got.clear();
    srv.one_range("/f", file, code);
    const auto r = fetch({{0, 10}, {500, 510}, {990, 1000}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(got,
              (std::map<std::uint64_t, std::string>{
                  {0, file.substr(0, 10)}, {500, file.substr(500, 10)}, {990, file.substr(990)}}));
    // The refused batch of three spans plus three single-span requests make 4; only the batch
    // counts as refused, with its 30 bytes.
    EXPECT_EQ(count.requests, 4u);
    EXPECT_EQ(count.refusedRequests, 1u);
    EXPECT_EQ(count.refusedBytes, 30u);
    EXPECT_EQ(refusalNote(count),
              fmt::format(", several ranges a request refused ({}), 1 request of 30 bytes refused",
                          code));
  }
}

}  // namespace
}  // namespace morvika::net
