/*
 * Tests the POSIX durable-write helpers in temporary folders: that writes and copies refuse a link
 * at either end and leave link targets untouched, that copies match byte for byte within a file
 * system and across two, how same_bytes judges pairs of files, that a flush falls back to fsync,
 * and that tree flushes pass over links and FIFOs. Each test makes its own TempDir, so the tests
 * share no files.
 */
#include "sys/durable.hpp"
#include "sys/fd_posix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sys/durable_detail.hpp"
#include "sys/fs.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::sys {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(Durable, NoWriteGoesThroughALink) {
  TempDir dir;
  write_text(dir.path() / "outside.txt", "outside");
  std::filesystem::create_symlink(dir.sub("outside.txt"), dir.sub("link.txt"));

  auto r = write_file_here(dir.sub("link.txt"), "new", 0644);
  // write_file_here refuses the link, so the file it points to keeps its old text.
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");

  // A rename over a link replaces the link, and removing a link leaves its target.
  write_text(dir.path() / "fresh.txt", "fresh");
  // rename_over replaces the link entry itself, not its target.
  ASSERT_TRUE(rename_over(dir.sub("fresh.txt"), dir.sub("link.txt")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.sub("link.txt")));
  EXPECT_EQ(read_text(dir.path() / "link.txt"), "fresh");
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");

  ASSERT_TRUE(make_link("outside.txt", dir.sub("again"), false));
  EXPECT_EQ(read_link(dir.sub("again")).value(), "outside.txt");
  ASSERT_TRUE(remove_link(dir.sub("again")));
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");
}

TEST(Durable, KernelCopiesWithinAndAcrossFileSystemsNeverThroughALink) {
  TempDir dir;
  // Its size ends partway through a buffer, and the bytes vary, so a misplaced or missing piece
  // shows in the comparison.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 + i / 4096);
  write_text(dir.path() / "big.bin", big);
  write_text(dir.path() / "dest.bin", std::string(5 * 1024 * 1024, 'x'));  // longer: truncated
  ASSERT_TRUE(copy_file_here(dir.sub("big.bin"), dir.sub("dest.bin"), 0644));
  EXPECT_EQ(read_text(dir.path() / "dest.bin"), big);
  ASSERT_TRUE(copy_file_here(dir.sub("big.bin"), dir.sub("empty.bin"), 0600));
  write_text(dir.path() / "none", "");
  // Copying an empty file onto the earlier copy truncates it to nothing.
  ASSERT_TRUE(copy_file_here(dir.sub("none"), dir.sub("empty.bin"), 0600));
  EXPECT_EQ(read_text(dir.path() / "empty.bin"), "");

  // Another file system (where the kernel may refuse to copy between them).
  if (std::filesystem::is_directory("/dev/shm")) {
    // /dev/shm is usually a tmpfs, a different file system, where copy_file_range may fail with
    // EXDEV and the read and write fallback must run.
    TempDir shm(std::filesystem::path("/dev/shm"));
    ASSERT_TRUE(copy_file_here(dir.sub("big.bin"), shm.sub("big.bin"), 0644));
    EXPECT_EQ(read_text(shm.path() / "big.bin"), big);
  }

  write_text(dir.path() / "outside.txt", "outside");
  std::filesystem::create_symlink(dir.sub("outside.txt"), dir.sub("link.txt"));
  EXPECT_FALSE(copy_file_here(dir.sub("big.bin"), dir.sub("link.txt"), 0644));
  // A link as the source is refused before the destination is opened, so from-link.txt is never
  // created.
  EXPECT_FALSE(copy_file_here(dir.sub("link.txt"), dir.sub("from-link.txt"), 0644));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("from-link.txt")));
  // A folder opens for reading but fails the regular-file check.
  EXPECT_FALSE(copy_file_here(dir.str(), dir.sub("from-folder.txt"), 0644));
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");
}

TEST(Durable, SameBytes) {
  TempDir dir;
  const std::string long_text(200 * 1024, 'a');
  std::string late_change = long_text;
  late_change.back() = 'b';
  write_text(dir.path() / "a", long_text);
  write_text(dir.path() / "copy", long_text);
  write_text(dir.path() / "late", late_change);
  write_text(dir.path() / "short", long_text.substr(1));
  write_text(dir.path() / "empty1", "");
  write_text(dir.path() / "empty2", "");
  ASSERT_TRUE(hard_link(dir.sub("a"), dir.sub("linked")));
  std::filesystem::create_symlink("a", dir.sub("symlink"));
  struct Case {
    const char* x;
    const char* y;
    bool same;
  } cases[] = {{"a", "copy", true},     {"a", "linked", true},  {"empty1", "empty2", true},
               {"a", "late", false},    {"a", "short", false},  {"short", "a", false},
               {"a", "missing", false}, {"a", "symlink", false}};
  // symlink differs from its target here because same_bytes opens with O_NOFOLLOW.
  for (const Case& c : cases)
    EXPECT_EQ(same_bytes(dir.sub(c.x), dir.sub(c.y)), c.same) << c.x << " " << c.y;
}

TEST(Durable, AFlushThroughTheDrivesCacheFallsBackToFsync) {
  // macOS asks for F_FULLFSYNC; a file system that refuses it (as Linux refuses an unknown
  // command) still gets its fsync, and the flush counts as done.
  testing::TempDir t;
  const std::string path = t.sub("f");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // fcntl refuses an unknown command, so the result comes from fsync.
  EXPECT_EQ(detail::flush_fd_with(fd, 0x7fff), 0);
  EXPECT_EQ(detail::flush_fd_with(fd, F_GETFD), 0);  // a command that succeeds is enough
  EXPECT_EQ(detail::flush_fd_with(fd, -1), 0);
  EXPECT_EQ(flush_fd(fd), 0);
  ::close(fd);
  // A failure of fsync itself is reported.
  errno = 0;
  // On a closed descriptor both fcntl and fsync fail, and fsync's EBADF reaches the caller.
  EXPECT_EQ(detail::flush_fd_with(fd, 0x7fff), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Durable, FlushesTreesInOneCallOrFileByFile) {
  TempDir dir;
  write_text(dir.path() / "a" / "b" / "c.txt", "c");
  std::filesystem::create_symlink("/nonexistent", dir.sub("a/dangling"));
  ASSERT_EQ(::mkfifo(dir.sub("a/fifo").c_str(), 0644), 0);
  for (bool each : {false, true}) {
    // Both the one-call syncfs path and the file-by-file walk must succeed with a dangling link
    // and a FIFO in the tree.
    EXPECT_TRUE(sync_tree(dir.sub("a"), each)) << each;  // links and FIFOs are not opened
  }
  EXPECT_TRUE(sync_path(dir.sub("a/b/c.txt")));
  // With each_file the walk cannot open a missing root and fails.
  EXPECT_FALSE(sync_tree(dir.sub("missing"), true));
}

}  // namespace
}  // namespace morvika::sys
