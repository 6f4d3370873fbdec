/*
 * Tests building and applying patches on real folders. The Patched fixture writes an old and a new
 * tree in a temporary folder, makes the patch between them, and records the new tree's digest.
 * apply writes patch bytes to a file and runs applyPatch into staging with a 150 MiB budget. The
 * refusal cases each build a fresh fixture, alter the old tree, patch bytes or digest, and check
 * for a verify error. Cases refused before any write also require that no staging folder exists.
 */
#include "archive/patchmake.hpp"
// The patch writer exists only where zstd is linked (not in the Windows program).
#ifdef MORVIKA_ZSTD

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "archive/patch.hpp"
#include "base/error.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_text;
using testing::write_text;

void writeTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, text] : files)
    write_text(root / path, text);
}

// tmp is declared first, so the folder exists before the constructor body writes into it.
struct Patched {
  testing::TempDir tmp;
  fs::path oldRoot() const { return tmp.path() / "old" / "morvika-extension"; }
  fs::path newRoot() const { return tmp.path() / "new" / "morvika-extension"; }
  fs::path staging() const { return tmp.path() / "staging"; }
  std::string patch;
  std::string tree;

  Patched() {
    const std::string big = testing::noise_bytes(200'000, 7);
    std::string bigChanged = big;
    // Five bytes change in the middle of a 200 000-byte file, so lib/big.js becomes a delta, as
    // does manifest.json. lib/same.js is kept at its path, and old-name.txt is kept under a new
    // path. added.txt is new, and gone.txt is removed.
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
                          {"added.txt", testing::noise_bytes(1000, 3)}});
    auto p = MakePatch(oldRoot().string(), newRoot().string(), "1.0", "1.1", "morvika-extension");
    if (!p) throw std::runtime_error(p.error().text());
    patch = *p;
    // The expected digest comes from the new tree on disk, independent of the patch.
    tree = archive::treeDigest(*archive::readTree(newRoot().string()));
  }

  Result<std::string> apply(const std::string& bytes, const std::string& digest) {
    write_text(tmp.path() / "p.patch", bytes);
    return archive::applyPatch((tmp.path() / "p.patch").string(), oldRoot().string(),
                               staging().string(), digest, 150 << 20);
  }
};

// The patch with its header changed by edit.
std::string editHeader(const std::string& patch,
                       const std::function<void(archive::PatchHeader&)>& edit) {
  std::vector<std::string_view> views;
  // The views point into patch, which outlives this call; they are copied to strings before
  // re-encoding.
  archive::PatchHeader h = *archive::decodePatch(patch, views);
  edit(h);
  return *EncodePatch(h, std::vector<std::string>(views.begin(), views.end()));
}

// The file of the header at path.
archive::PatchFile& entry(archive::PatchHeader& h, std::string_view path) {
  for (archive::PatchFile& f : h.files) {
    if (f.path == path) return f;
  }
  // Throws when the header has no such path, which fails the test instead of editing nothing.
  throw std::runtime_error("no entry " + std::string(path));
}

TEST(Patch, RebuildsTheNewTreeFromTheOldAndOnlyWhatChanged) {
  Patched p;
  auto root = p.apply(p.patch, p.tree);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(fs::path(*root), p.staging() / "morvika-extension");
  EXPECT_EQ(archive::treeDigest(*archive::readTree(*root)), p.tree);
  EXPECT_EQ(read_text(p.staging() / "morvika-extension/deep/er/new-name.txt"), "moved");
  EXPECT_FALSE(fs::exists(p.staging() / "morvika-extension/gone.txt"));
  // Five changed bytes of a 200 kB file cost far less than the file.
  EXPECT_LT(p.patch.size(), 3000u);
  std::vector<std::string_view> data;
  archive::PatchHeader h = *archive::decodePatch(p.patch, data);
  // Both removed names are listed in sorted order, including old-name.txt whose bytes are kept
  // under another path.
  EXPECT_THAT(h.removed, ::testing::ElementsAre("gone.txt", "old-name.txt"));
  EXPECT_EQ(entry(h, "deep/er/new-name.txt").source, "old-name.txt");
}

TEST(Patch, RefusesWhatIsNotAsListed) {
  struct Case {
    const char* what;
    std::function<void(Patched&, std::string&, std::string&)> change;
    const char* error;
    bool writesNothing;
  };
  // Cases that fail in decodePatch or in applyPatch's checks of the header expect no staging
  // folder. The others fail after some files may already be written.
  const Case cases[] = {
      {"a locally changed old file",
       [](Patched& p, std::string&, std::string&) {
         std::string big = read_text(p.oldRoot() / "lib/big.js");
         big[5] ^= 1;
         write_text(p.oldRoot() / "lib/big.js", big);
       },
       "is not the one the patch starts from", false},
      {"a locally changed file that is kept",
       [](Patched& p, std::string&, std::string&) { write_text(p.oldRoot() / "lib/same.js", "x"); },
       "the staged tree is not the release", false},
      {"another tree digest",
       [](Patched&, std::string&, std::string& tree) { tree[0] = tree[0] == 'a' ? 'b' : 'a'; },
       "the staged tree is not the release", false},
      {"data with other bytes",
       [](Patched&, std::string& patch, std::string&) { patch[patch.size() - 20] ^= 0x55; }, "",
       false},
      {"a name that escapes",
       [](Patched&, std::string& patch, std::string&) {
         patch = editHeader(patch,
                            [](archive::PatchHeader& h) { entry(h, "added.txt").path = "../a"; });
       },
       "bad or repeated name", true},
      {"a source that escapes",
       [](Patched&, std::string& patch, std::string&) {
         patch = editHeader(
             patch, [](archive::PatchHeader& h) { entry(h, "lib/same.js").source = "../../x"; });
       },
       "bad entry", true},
      {"data that inflates past its size",
       [](Patched&, std::string& patch, std::string&) {
         // One byte less than the real size makes unzstd's limit fall short of the data by that
         // byte.
         patch =
             editHeader(patch, [](archive::PatchHeader& h) { entry(h, "lib/big.js").size -= 1; });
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
    // Each case gets its own fixture because some cases rewrite the old tree.
    Patched p;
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
}  // namespace morvika::archive

#endif  // MORVIKA_ZSTD
