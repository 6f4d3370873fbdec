/*
 * Tests of the range-staging pieces: the zip index's text form and the checks decodeIndex and
 * readIndex make on it, entryFile's rebuild of one file from its span of zip bytes, span
 * coalescing and the Range header it yields, Content-Range and multipart/byteranges parsing, and
 * fetchRanges against a loopback HTTPS server. sampleIndex and listed give indexes whose offsets
 * match real local headers, so changing one field shows which check refuses it. The FetchRanges
 * fixture serves a 1000-byte file of repeating letters and records, by first byte, what each span
 * received.
 */
#include "stage/ranges.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/zipdir.hpp"
#include "archive/zipindex.hpp"
#include "base/sha256.hpp"
#include "stage/download.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::stage {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// A well-formed lower-case digest of 64 'b's; its value is never compared with real bytes in the
// index tests.
const std::string kSha(64, 'b');

// Fields: path, size, digest, method, local header offset, data offset, compressed size. a.js is
// stored (method 0) at 0 with data at 52 = 30 + 22, ending at 62; lib/b.js is deflated (method 8)
// at 62 with a 56-byte header for its 26-character name, data at 118, ending at 118 + 100 = 218.
archive::ZipIndex sampleIndex() {
  // "morvika-extension/a.js" is 22 bytes: its data follows a 52-byte local header.
  return {std::string(64, 'a'),
          1000,
          "morvika-extension",
          {{"a.js", 10, kSha, 0, 0, 52, 10}, {"lib/b.js", 400, kSha, 8, 62, 118, 100}}};
}

TEST(ZipIndex, ReadsBackWhatItWrites) {
  // 1000 is the unpack budget; the sample's sizes total 410.
  const auto back = archive::decodeIndex(archive::indexText(sampleIndex()), 1000);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(archive::indexText(*back), archive::indexText(sampleIndex()));
  EXPECT_EQ(back->entries[1].path, "lib/b.js");
  EXPECT_EQ(back->entries[1].end(), 218u);
}

TEST(ZipIndex, RefusesWhatItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void(archive::ZipIndex&)> change;
    const char* says;
  };
  // Numbers against the sample: csize 883 ends b.js at 118 + 883 = 1001, past the 1000-byte zip;
  // data 51 starts inside a.js's 52-byte header; a stored entry with csize 11 differs from its
  // size 10; size 991 makes 10 + 991 = 1001, over the budget.
  const Case cases[] = {
      {"a name that leaves the root", [](archive::ZipIndex& i) { i.entries[1].path = "../b.js"; },
       "bad or repeated name"},
      {"an absolute name", [](archive::ZipIndex& i) { i.entries[1].path = "/b.js"; },
       "bad or repeated"},
      {"a name twice", [](archive::ZipIndex& i) { i.entries[1].path = "a.js"; },
       "bad or repeated name"},
      {"another root", [](archive::ZipIndex& i) { i.root = "elsewhere"; }, "unknown root"},
      {"data past the zip's end", [](archive::ZipIndex& i) { i.entries[1].csize = 883; },
       "lies outside the zip"},
      {"an offset past the zip's end", [](archive::ZipIndex& i) { i.entries[1].offset = 2000; },
       "lies outside the zip"},
      {"data inside its local header", [](archive::ZipIndex& i) { i.entries[0].data = 51; },
       "lies outside the zip"},
      {"another method", [](archive::ZipIndex& i) { i.entries[1].method = 12; },
       "neither stored nor"},
      {"stored data of another length", [](archive::ZipIndex& i) { i.entries[0].csize = 11; },
       "neither stored nor"},
      {"a short digest", [](archive::ZipIndex& i) { i.entries[0].sha256.pop_back(); },
       "does not read"},
      {"an upper-case digest",
       [](archive::ZipIndex& i) { i.entries[0].sha256 = std::string(64, 'B'); }, "does not read"},
      {"files past the budget", [](archive::ZipIndex& i) { i.entries[1].size = 991; },
       "more than allowed"},
      {"no zip digest", [](archive::ZipIndex& i) { i.zipSha256 = "x"; }, "not the zip's digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    archive::ZipIndex index = sampleIndex();
    c.change(index);
    const auto r = archive::decodeIndex(archive::indexText(index), 1000);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
  }
  for (const std::string& text :
       {std::string("MVKINDEX2\n"), archive::indexText(sampleIndex()) + "1 2",
        std::string("MVKINDEX1\nzip ")}) {
    EXPECT_FALSE(archive::decodeIndex(text, 1000)) << text;
  }
  // readIndex takes compressed bytes, so plain text fails before any decoding of the index.
  EXPECT_FALSE(archive::readIndex("not zstd", 1000));
}

// The entries of a zip as an index lists them, and the zip's bytes.
struct Listed {
  std::string zip;
  std::vector<archive::IndexEntry> entries;
  std::string_view span(const archive::IndexEntry& e) const {
    // The entry's bytes from its local header to its data's end: what a range request would
    // return.
    return std::string_view(zip).substr(e.offset, e.end() - e.offset);
  }
};

Listed listed(const std::string& zip, const std::vector<std::string>& files) {
  TempDir dir;
  testing::write_text(dir.sub("z.zip"), zip);
  const int fd = ::open(dir.sub("z.zip").c_str(), O_RDONLY | O_CLOEXEC);
  auto entries = archive::readCentralDirectory(fd);
  ::close(fd);
  Listed out{zip, {}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const archive::ZipEntry& z = entries->at(i);
    // substr(18) drops "morvika-extension/", 18 characters, so paths are relative to the root as
    // the index keeps them.
    out.entries.push_back({z.name.substr(18), static_cast<std::int64_t>(files[i].size()),
                           base::sha256_hex(files[i]), z.method, z.offset, z.data, z.csize});
  }
  return out;
}

TEST(ZipIndex, EntryFilesReadBackOnlyAsListed) {
  const std::string text(5000, 'x');
  const std::string noise = testing::noise_bytes(3000);
  const Listed deflated = listed(testing::ZipBuilder()
                                     .file("morvika-extension/a.txt", text)
                                     .file("morvika-extension/b.bin", noise, true)
                                     .bytes(),
                                 {text, noise});
  // The text of 5000 'x's deflates; the noise, added with the stored flag, stays stored.
  ASSERT_EQ(deflated.entries[0].method, 8);
  ASSERT_EQ(deflated.entries[1].method, 0);
  for (const archive::IndexEntry& e : deflated.entries) {
    const auto file = archive::entryFile(e, "morvika-extension", deflated.span(e));
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(base::sha256_hex(*file), e.sha256);
  }

  struct Case {
    const char* what;
    // Each case changes one thing about the deflated a.txt or its span, then entryFile must refuse
    // it.
    std::function<void(archive::IndexEntry&, std::string&)> change;  // the entry and its span
    const char* says;
  };
  const Case cases[] = {
      {"listed smaller than it inflates",
       [](archive::IndexEntry& e, std::string&) { e.size = 4999; }, "inflates past its size"},
      {"listed larger than it inflates",
       [](archive::IndexEntry& e, std::string&) { e.size = 5001; }, "other than listed"},
      {"another digest", [](archive::IndexEntry& e, std::string&) { e.sha256 = kSha; },
       "other than listed"},
      {"another entry's bytes", [](archive::IndexEntry& e, std::string&) { e.path = "b.txt"; },
       "other bytes where"},
      {"another method", [](archive::IndexEntry& e, std::string&) { e.method = 0; },
       "other bytes where"},
      {"a local header of another length",
       [](archive::IndexEntry& e, std::string& s) {
         // Shifting both the offset and the span keeps them aligned, yet the header no longer sits
         // where the index says.
         ++e.offset;
         s.erase(0, 1);
       },
       "other bytes where"},
      {"damaged deflate data", [](archive::IndexEntry&, std::string& s) { s.back() ^= 0x55; }, ""},
      {"a cut span", [](archive::IndexEntry&, std::string& s) { s.pop_back(); },
       "other bytes where"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    archive::IndexEntry e = deflated.entries[0];
    std::string span(deflated.span(e));
    c.change(e, span);
    const auto r = archive::entryFile(e, "morvika-extension", span);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
  }
}

TEST(Ranges, CoalescesNeighbours) {
  struct Case {
    std::vector<Span> in;
    std::uint64_t gap;
    std::vector<Span> out;
  };
  // Spans are half-open [first, end). A gap of 1 merges {0,10} and {11,20}; unsorted input comes
  // out sorted with {5,8} folded into {0,10}; 600 − 30 = 570 exceeds 512, so that span stays
  // apart; the empty {5,5} is dropped.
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
  // Half-open spans become inclusive byte ranges: {20,21} is "20-20".
  EXPECT_EQ(rangeHeader({{0, 10}, {20, 21}}), "bytes=0-9,20-20");
}

TEST(Ranges, ReadsContentRange) {
  using R = std::optional<std::pair<Span, std::uint64_t>>;
  struct Case {
    const char* value;
    R want;
  };
  // The header's inclusive range becomes a half-open span: 0-9 is {0,10}. An unknown total, a
  // reversed range, a last byte at or past the total, a missing range or total, another unit, and
  // a negative first byte all give nothing.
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

std::string part(std::string_view range, std::string_view bytes) {
  return fmt::format("\r\n--B0\r\nContent-Type: application/zip\r\nContent-Range: {}\r\n\r\n{}",
                     range, bytes);
}

TEST(Ranges, ReadsMultipartAnswers) {
  // The bodies hold a CRLF and "--B", which look like part framing, so parts must be cut by their
  // Content-Range length, not by searching.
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
    // Byte i is the letter 'a' + i % 26, so any span's expected bytes are a substring of file.
    for (int i = 0; i < 1000; ++i)
      file += static_cast<char>('a' + i % 26);
  }
  // Fetches spans of /f; got holds what each span received, by its first byte, and progress
  // hears how it goes.
  Result<void> fetch(const std::vector<Span>& spans) {
    net::Client client(srv.client_options());
    // Reset so each fetch's request count starts from zero.
    count = {};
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
  // total is 30, the sum of the three 10-byte spans.
  progress = [&](std::int64_t done, std::int64_t total, bool finished) {
    EXPECT_EQ(total, 30);
    told.emplace_back(done, finished);
  };
  // Asked out of order; the Range header below comes out sorted and all three go in one request.
  const auto r = fetch({{990, 1000}, {0, 10}, {500, 510}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got,
            (std::map<std::uint64_t, std::string>{
                {0, file.substr(0, 10)}, {500, file.substr(500, 10)}, {990, file.substr(990)}}));
  EXPECT_EQ(count.requests, 1u);
  EXPECT_EQ(srv.last_header("/f", "Range"), "bytes=0-9,500-509,990-999");
  ASSERT_FALSE(told.empty());
  // The last report is 30 of 30 and finished.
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
  // Each case asks for two spans; requests counts every request made, spans those that got their
  // bytes before the failure, and none is a network error.
  const Case cases[] = {
      {"the whole file", [&](testing::HttpsServer& s) { s.fixed("/f", 200, {}, file); },
       "with the whole file", 2, 0, false},
      {"one part for two ranges, then the same part again",
       [&](testing::HttpsServer& s) {
         // The same single part answers every request, so the first span is filled and the second
         // finds ranges other than it asked for.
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
         s.fixed("/f", 206, part("bytes 0-9/1000"), file.substr(0, 20));
       },
       "not a span of the zip", 2, 0, false},
      {"a body far larger than asked for",
       [&](testing::HttpsServer& s) {
         // 5000 bytes against 20 asked for is refused as too much.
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
  // Each code refuses several ranges a request; one_range then serves the spans one at a time.
  for (int code : {416, 429, 503}) {
    SCOPED_TRACE(code);
    got.clear();
    srv.one_range("/f", file, code);
    const auto r = fetch({{0, 10}, {500, 510}, {990, 1000}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(got,
              (std::map<std::uint64_t, std::string>{
                  {0, file.substr(0, 10)}, {500, file.substr(500, 10)}, {990, file.substr(990)}}));
    // Four requests: the refused one with three ranges, then one per span; the refused bytes are
    // the 30 that request asked for.
    EXPECT_EQ(count.requests, 4u);
    EXPECT_EQ(count.refusedRequests, 1u);
    EXPECT_EQ(count.refusedBytes, 30u);
    EXPECT_EQ(refusalNote(count),
              fmt::format(", several ranges a request refused ({}), 1 request of 30 bytes refused",
                          code));
  }
}

}  // namespace
}  // namespace morvika::stage
