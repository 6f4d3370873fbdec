/*
 * Tests the durable-write helpers against symbolic links, FIFOs and missing paths in a temporary
 * directory. Writes must refuse to pass through a link, and renames and removals must act on the
 * link itself, never on its target. Tree flushing must succeed both in one call and file by file
 * without opening links or FIFOs.
 */
#include "base/durable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::base {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Durable, NoWriteGoesThroughALink) {
  TempDir dir;
  write_text(dir.path() / "outside.txt", "outside");
  std::filesystem::create_symlink(dir.sub("outside.txt"), dir.sub("link.txt"));

  // The final component is a link, so the write fails and the file outside keeps its text.
  auto r = write_file_here(dir.sub("link.txt"), "new", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");

  // A rename over a link replaces the link, and removing a link leaves its target.
  write_text(dir.path() / "fresh.txt", "fresh");
  ASSERT_TRUE(rename_over(dir.sub("fresh.txt"), dir.sub("link.txt")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.sub("link.txt")));
  EXPECT_EQ(read_text(dir.path() / "link.txt"), "fresh");
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");

  ASSERT_TRUE(make_link("outside.txt", dir.sub("again"), false));
  // The link's text is stored as given, relative, and read back unchanged.
  EXPECT_EQ(read_link(dir.sub("again")).value(), "outside.txt");
  ASSERT_TRUE(remove_link(dir.sub("again")));
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");
}

TEST(Durable, FlushesTreesInOneCallOrFileByFile) {
  TempDir dir;
  write_text(dir.path() / "a" / "b" / "c.txt", "c");
  // A dangling link and a FIFO with no writer would fail or block if sync_tree opened them.
  std::filesystem::create_symlink("/nonexistent", dir.sub("a/dangling"));
  ASSERT_EQ(::mkfifo(dir.sub("a/fifo").c_str(), 0644), 0);
  for (bool each : {false, true}) {
    EXPECT_TRUE(sync_tree(dir.sub("a"), each)) << each;  // links and FIFOs are not opened
  }
  EXPECT_TRUE(sync_path(dir.sub("a/b/c.txt")));
  // A missing root fails instead of counting as an empty tree.
  EXPECT_FALSE(sync_tree(dir.sub("missing"), true));
}

}  // namespace
}  // namespace morvika::base
