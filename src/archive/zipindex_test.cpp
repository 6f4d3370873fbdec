/*
 * Tests the index text format and entryFile. A sample index round-trips through indexText and
 * decodeIndex. Table cases each change one field and expect a given substring in the refusal. For
 * entryFile, a zip built with ZipBuilder is listed through readCentralDirectory into IndexEntry
 * values. Each entry must read back, and each change to an entry or its span must be refused.
 */
#include "archive/zipindex.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/zipdir.hpp"
#include "base/sha256.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::archive {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// A well-formed digest that decodeIndex accepts, used wherever a valid but wrong digest is needed.
const std::string kSha(64, 'b');

// Fields follow IndexEntry's member order: path, size, sha256, method, offset, data, csize.
// lib/b.js starts at 62, right after a.js's data (52 + 10). Its 26-byte name gives a 56-byte
// header, so its data runs from 118 to 218. The sizes total 410, within the budget of 1000.
ZipIndex sampleIndex() {
  // "morvika-extension/a.js" is 22 bytes: its data follows a 52-byte local header.
  return {std::string(64, 'a'),
          1000,
          "morvika-extension",
          {{"a.js", 10, kSha, 0, 0, 52, 10}, {"lib/b.js", 400, kSha, 8, 62, 118, 100}}};
}

TEST(ZipIndex, ReadsBackWhatItWrites) {
  const auto back = decodeIndex(indexText(sampleIndex()), 1000);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(indexText(*back), indexText(sampleIndex()));
  EXPECT_EQ(back->entries[1].path, "lib/b.js");
  EXPECT_EQ(back->entries[1].end(), 218u);
}

TEST(ZipIndex, RefusesWhatItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void(ZipIndex&)> change;
    const char* says;
  };
  // Worked bounds: with zip size 1000 and b.js data at 118, csize may be at most 882, so 883 runs
  // past the end. a.js data at 51 falls inside its 52-byte header. b.js at 991 makes 10 + 991 =
  // 1001, over the budget.
  const Case cases[] = {
      {"a name that leaves the root", [](ZipIndex& i) { i.entries[1].path = "../b.js"; },
       "bad or repeated name"},
      {"an absolute name", [](ZipIndex& i) { i.entries[1].path = "/b.js"; }, "bad or repeated"},
      {"a name twice", [](ZipIndex& i) { i.entries[1].path = "a.js"; }, "bad or repeated name"},
      {"another root", [](ZipIndex& i) { i.root = "elsewhere"; }, "unknown root"},
      {"data past the zip's end", [](ZipIndex& i) { i.entries[1].csize = 883; },
       "lies outside the zip"},
      {"an offset past the zip's end", [](ZipIndex& i) { i.entries[1].offset = 2000; },
       "lies outside the zip"},
      {"data inside its local header", [](ZipIndex& i) { i.entries[0].data = 51; },
       "lies outside the zip"},
      {"another method", [](ZipIndex& i) { i.entries[1].method = 12; }, "neither stored nor"},
      {"stored data of another length", [](ZipIndex& i) { i.entries[0].csize = 11; },
       "neither stored nor"},
      {"a short digest", [](ZipIndex& i) { i.entries[0].sha256.pop_back(); }, "does not read"},
      {"an upper-case digest", [](ZipIndex& i) { i.entries[0].sha256 = std::string(64, 'B'); },
       "does not read"},
      {"files past the budget", [](ZipIndex& i) { i.entries[1].size = 991; }, "more than allowed"},
      {"no zip digest", [](ZipIndex& i) { i.zipSha256 = "x"; }, "not the zip's digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipIndex index = sampleIndex();
    c.change(index);
    const auto r = decodeIndex(indexText(index), 1000);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
  }
  // A wrong magic, a last line with no "\n", and a second line cut off before its "\n".
  for (const std::string& text : {std::string("MVKINDEX2\n"), indexText(sampleIndex()) + "1 2",
                                  std::string("MVKINDEX1\nzip ")}) {
    EXPECT_FALSE(decodeIndex(text, 1000)) << text;
  }
  EXPECT_FALSE(readIndex("not zstd", 1000));
}

// The entries of a zip as an index lists them, and the zip's bytes.
struct Listed {
  std::string zip;
  std::vector<IndexEntry> entries;
  // The bytes entryFile takes for e: its local header and data, [offset, end()).
  std::string_view span(const IndexEntry& e) const {
    return std::string_view(zip).substr(e.offset, e.end() - e.offset);
  }
};

// The zip goes through a file because readCentralDirectory reads from a descriptor. files gives
// each entry's uncompressed contents in the zip's order.
Listed listed(const std::string& zip, const std::vector<std::string>& files) {
  TempDir dir;
  testing::write_text(dir.sub("z.zip"), zip);
  const int fd = ::open(dir.sub("z.zip").c_str(), O_RDONLY | O_CLOEXEC);
  auto entries = readCentralDirectory(fd);
  ::close(fd);
  Listed out{zip, {}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ZipEntry& z = entries->at(i);
    // substr(18) drops "morvika-extension/", 17 letters plus the slash, which entryFile puts back
    // from root.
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
  // A run of one byte is deflated and the noise is stored, so entryFile's stored and inflate
  // branches both run.
  ASSERT_EQ(deflated.entries[0].method, 8);
  ASSERT_EQ(deflated.entries[1].method, 0);
  for (const IndexEntry& e : deflated.entries) {
    const auto file = entryFile(e, "morvika-extension", deflated.span(e));
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(base::sha256_hex(*file), e.sha256);
  }

  struct Case {
    const char* what;
    std::function<void(IndexEntry&, std::string&)> change;  // the entry and its span
    const char* says;
  };
  // Each case changes the deflated a.txt entry. Size 4999 leaves a 5000-byte buffer that the 5000
  // 'x's fill, so inflation runs past the size. Size 5001 inflates but differs from the output.
  // b.txt has a.txt's length, so only the name bytes in the local header differ.
  const Case cases[] = {
      {"listed smaller than it inflates", [](IndexEntry& e, std::string&) { e.size = 4999; },
       "inflates past its size"},
      {"listed larger than it inflates", [](IndexEntry& e, std::string&) { e.size = 5001; },
       "other than listed"},
      {"another digest", [](IndexEntry& e, std::string&) { e.sha256 = kSha; }, "other than listed"},
      {"another entry's bytes", [](IndexEntry& e, std::string&) { e.path = "b.txt"; },
       "other bytes where"},
      {"another method", [](IndexEntry& e, std::string&) { e.method = 0; }, "other bytes where"},
      {"a local header of another length",
       [](IndexEntry& e, std::string& s) {
         // The span's length still matches, but header shrinks by one, so the local header's
         // lengths no longer add up to it.
         ++e.offset;
         s.erase(0, 1);
       },
       "other bytes where"},
      {"damaged deflate data", [](IndexEntry&, std::string& s) { s.back() ^= 0x55; }, ""},
      {"a cut span", [](IndexEntry&, std::string& s) { s.pop_back(); }, "other bytes where"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexEntry e = deflated.entries[0];
    std::string span(deflated.span(e));
    c.change(e, span);
    const auto r = entryFile(e, "morvika-extension", span);
    ASSERT_FALSE(r);
    // An empty says, as for damaged deflate data, matches any message, since a flipped last byte
    // may break the stream or only change what it inflates to.
    EXPECT_THAT(r.error().text(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace morvika::archive
