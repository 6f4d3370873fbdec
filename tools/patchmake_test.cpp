/*
 * Checks that a patch made between two extension trees rebuilds the newer tree, and that applying
 * a patch refuses damaged inputs. The Patched fixture writes an old tree and a new tree into its
 * own temporary folder, makes the patch with MakePatch and records the new tree's digest. Its
 * apply method writes patch bytes to a file and applies them over the old tree into a staging
 * folder. The second test alters one input per case (the old tree, the expected digest or the
 * patch bytes) and expects a verify error carrying the given text.
 */
#include "tools/patchmake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "apply/patch.hpp"
#include "base/error.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::release {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_text;
using testing::write_text;

// Text that compresses poorly on its own, so a delta against it shows.
std::string noise(std::size_t n, unsigned seed) {
  // Each character takes the next state of a linear congruential sequence and maps the bits from
  // 16 up, modulo 26, to a lowercase letter, so one seed always yields the same text.
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return s;
}

void writeTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files)
    write_text(root / path, text);
}

// Each instance owns a fresh temporary folder. The trees cover every kind of change: big.js edited
// in place, same.js untouched, old-name.txt moved with its content to deep/er/new-name.txt,
// gone.txt removed and added.txt new.
struct Patched {
  testing::TempDir tmp;
  fs::path oldRoot() const { return tmp.path() / "old" / "morvika-extension"; }
  fs::path newRoot() const { return tmp.path() / "new" / "morvika-extension"; }
  fs::path staging() const { return tmp.path() / "staging"; }
  std::string patch;
  std::string tree;

  Patched() {
    const std::string big = noise(200'000, 7);
    std::string bigChanged = big;
    // The length stays the same: five bytes at offset 100000 become HELLO, so big.js is still
    // 200000 bytes, the size that one refusal case edits to 199999.
    bigChanged.replace(100'000, 5, "HELLO");
    writeTree(oldRoot(), {{"manifest.json", "{\"version\": \"1.0\"}"},
                          {"lib/big.js", big},
                          {"lib/same.js", "same"},
                          {"old-name.txt", "moved"},
                          {"gone.txt", "gone"}});
    writeTree(newRoot(), {{"manifest.json", "{\"version\": \"1.1\"}"},
                          {"lib/big.js", bigChanged},
                          {"lib/same.js", "same"},
                          {"deep/er/new-name.txt", "moved"},
                          {"added.txt", noise(1000, 3)}});
    auto p = MakePatch(oldRoot().string(), newRoot().string(), "1.0", "1.1", "morvika-extension");
    // A constructor cannot use ASSERT, so a failed MakePatch throws instead, which fails the test
    // that built the fixture.
    if (!p) throw std::runtime_error(p.error().text());
    patch = *p;
    tree = apply::treeDigest(*apply::readTree(newRoot().string()));
  }

  // Writes the given bytes to p.patch beside the trees and applies them to the old root, staging
  // the result in staging(). The last argument is 150 << 20, that is 150 MiB.
  Result<std::string> apply(const std::string& bytes, const std::string& digest) {
    write_text(tmp.path() / "p.patch", bytes);
    return apply::applyPatch((tmp.path() / "p.patch").string(), oldRoot().string(),
                             staging().string(), digest, 150 << 20);
  }
};

// Replaces text in the header and keeps its length right.
std::string editHeader(const std::string& patch, const std::string& from, const std::string& to) {
  // A patch starts with kPatchMagic, the header's length in decimal, a newline, the header and
  // then the data. Rewriting the length keeps the data where the reader looks for it: turning
  // "added.txt" into "../added.txt" makes the header three bytes longer, and the written length
  // grows by three.
  const std::size_t eol = patch.find('\n', apply::kPatchMagic.size());
  const std::size_t len =
      std::stoul(patch.substr(apply::kPatchMagic.size(), eol - apply::kPatchMagic.size()));
  std::string header = patch.substr(eol + 1, len);
  const std::size_t at = header.find(from);
  if (at == std::string::npos) throw std::runtime_error("not in the header: " + from);
  header.replace(at, from.size(), to);
  return fmt::format("{}{}\n{}{}", apply::kPatchMagic, header.size(), header,
                     patch.substr(eol + 1 + len));
}

TEST(Patch, RebuildsTheNewTreeFromTheOldAndOnlyWhatChanged) {
  Patched p;
  auto root = p.apply(p.patch, p.tree);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(fs::path(*root), p.staging() / "morvika-extension");
  EXPECT_EQ(apply::treeDigest(*apply::readTree(*root)), p.tree);
  EXPECT_EQ(read_text(p.staging() / "morvika-extension/deep/er/new-name.txt"), "moved");
  EXPECT_FALSE(fs::exists(p.staging() / "morvika-extension/gone.txt"));
  // Five changed bytes of a 200 kB file cost far less than the file.
  EXPECT_LT(p.patch.size(), 3000u);
  EXPECT_THAT(p.patch, HasSubstr("\"gone.txt\""));  // listed as removed
}

TEST(Patch, RefusesWhatIsNotAsListed) {
  struct Case {
    const char* what;
    std::function<void(Patched&, std::string&, std::string&)> change;
    const char* error;
    bool writesNothing;
  };
  // A case whose expected text is "" matches any message, so for it only the verify sentinel is
  // checked. Cases marked writesNothing must also leave no staging folder; the others are not
  // checked for one.
  const Case cases[] = {
      {"a locally changed old file",
       [](Patched& p, std::string&, std::string&) {
         std::string big = read_text(p.oldRoot() / "lib/big.js");
         // Flipping the lowest bit of byte 5 makes the old big.js differ from the file the patch
         // was made from.
         big[5] ^= 1;
         write_text(p.oldRoot() / "lib/big.js", big);
       },
       "is not the one the patch starts from", false},
      {"another tree digest",
       [](Patched&, std::string&, std::string& tree) { tree[0] = tree[0] == 'a' ? 'b' : 'a'; },
       "the staged tree is not the release", false},
      {"data with other bytes",
       [](Patched&, std::string& patch, std::string&) { patch[patch.size() - 20] ^= 0x55; }, "",
       false},
      {"a name that escapes",
       [](Patched&, std::string& patch, std::string&) {
         // The edit goes through editHeader so the length field stays right, and the refusal then
         // comes from the name itself.
         patch = editHeader(patch, "\"added.txt\"", "\"../added.txt\"");
       },
       "bad or repeated name", true},
      {"a source that escapes",
       [](Patched&, std::string& patch, std::string&) {
         // The header names lib/same.js as a source to copy; pointing that source outside the old
         // tree must be refused.
         patch = editHeader(patch, "\"source\": \"lib/same.js\"", "\"source\": \"../../x\"");
       },
       "bad entry", true},
      {"data that inflates past its size",
       [](Patched&, std::string& patch, std::string&) {
         // This is one byte short of the 200000 that big.js really has, so its data inflates past
         // the announced size.
         patch = editHeader(patch, "\"size\": 200000", "\"size\": 199999");
       },
       "inflates past its size", false},
      {"data cut short",
       [](Patched&, std::string& patch, std::string&) { patch.resize(patch.size() - 10); },
       "out of bounds", true},
      {"not a patch", [](Patched&, std::string& patch, std::string&) { patch = "PK\3\4" + patch; },
       "not a patch file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Patched p;
    // The edits are made on copies, so every case starts from the fixture's untouched patch and
    // digest.
    std::string patch = p.patch, tree = p.tree;
    c.change(p, patch, tree);
    auto root = p.apply(patch, tree);
    ASSERT_FALSE(root);
    EXPECT_TRUE(base::is(root.error(), Sentinel::verify)) << root.error().text();
    EXPECT_THAT(root.error().text(), HasSubstr(c.error));
    if (c.writesNothing) {
      EXPECT_FALSE(fs::exists(p.staging()));
    }
  }
}

}  // namespace
}  // namespace morvika::release
