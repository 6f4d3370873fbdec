/*
 * Tests the file helpers against a real temporary folder: folders made through links and refused
 * over files, reads refused for FIFOs, folders and files over the limit, kinds reported without
 * following links, the sweep of stale temporaries inside replace_file, AtomicFile's abandonment,
 * commit and release, and unique sibling names. POSIX calls such as fork, mkfifo, chmod and umask
 * set up the cases.
 */
#include "sys/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sys/atomic_file.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::sys {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(MakeDirs, MakesWhatIsMissingAndRefusesWhatIsNoFolder) {
  TempDir dir;
  ASSERT_TRUE(make_dirs(dir.sub("a/b/c/d")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/c/d"));
  ASSERT_TRUE(make_dirs(dir.sub("a/b/c/d")));  // there already
  // A trailing slash is accepted by mkdir itself, and the folder is made.
  ASSERT_TRUE(make_dirs(dir.sub("a/b/e/")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/e"));
  // A link to a folder serves as one, as a path through it does.
  std::filesystem::create_directory_symlink(dir.path() / "a/b", dir.path() / "link");
  ASSERT_TRUE(make_dirs(dir.sub("link/f")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/f"));

  write_text(dir.path() / "a/file", "x");
  // Both give not_a_directory: "a/file" through the stat check after mkdir fails because the name
  // exists, "a/file/g/h" through mkdir's own error, which make_dirs restores after the failed
  // stat.
  for (const char* bad : {"a/file", "a/file/g/h"}) {
    SCOPED_TRACE(bad);
    auto r = make_dirs(dir.sub(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::make_error_code(std::errc::not_a_directory));
  }
  ::chmod(dir.sub("a/b").c_str(), 0555);
  auto denied = make_dirs(dir.sub("a/b/x/y"));
  ::chmod(dir.sub("a/b").c_str(), 0755);
  // Root ignores folder permissions, so the refusal is only checked for other users.
  if (::geteuid() != 0) {
    ASSERT_FALSE(denied);
    EXPECT_TRUE(base::is_permission(denied.error()));
  }
}

TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  write_text(dir.path() / "a.json", "0123456789");
  EXPECT_EQ(read_file(dir.sub("a.json")).value(), "0123456789");
  // A limit equal to the size is allowed; one byte less is refused with file_too_large.
  EXPECT_EQ(read_file(dir.sub("a.json"), 10).value(), "0123456789");

  auto big = read_file(dir.sub("a.json"), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), std::make_error_code(std::errc::file_too_large));

  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0644), 0);
  // Returns at once only because read_file opens non-blocking and then refuses the FIFO after
  // fstat.
  auto fifo = read_file(dir.sub("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos);
  // A folder is refused the same way.
  EXPECT_FALSE(read_file(dir.str()));

  auto missing = read_file(dir.sub("none"));
  ASSERT_FALSE(missing);
  // The open failure keeps the operating system's code, so is_not_found recognises it.
  EXPECT_TRUE(base::is_not_found(missing.error()));
}

TEST(KindOf, LinksAreNotFollowed) {
  TempDir dir;
  write_text(dir.path() / "f", "x");
  std::filesystem::create_directory(dir.path() / "d");
  std::filesystem::create_directory_symlink(dir.path() / "d", dir.path() / "l");
  EXPECT_EQ(kind_of(dir.sub("f")).value(), Kind::regular);
  EXPECT_EQ(kind_of(dir.sub("d")).value(), Kind::directory);
  EXPECT_EQ(kind_of(dir.sub("l")).value(), Kind::link);
  EXPECT_EQ(kind_of(dir.sub("none")).value(), Kind::missing);
}

TEST(ReplaceFile, SweepsUpWhatKilledWritersLeft) {
  TempDir dir;
  const std::string path = dir.sub("targets.json");
  // An hour is well past kStaleTemporary's ten minutes, so files dated then go whether or not a
  // process 77 exists: by age when it runs, at once when it has ended.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Leftovers of killed writers, this program's earlier fixed name among them.
  for (const char* name : {"targets.json.77.00ff.tmp", "targets.json.tmp"}) {
    write_text(dir.path() / name, "{");
    fs::last_write_time(dir.path() / name, hour_ago);
  }
  // A fresh file of a writer that has ended (a reaped child) goes at once.
  const pid_t ended = ::fork();
  // The child exits at once and is reaped, so its id names an ended process when the sweep checks
  // it.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // Written just now, so only the ended writer's id lets the sweep remove it.
  write_text(dir.path() / fmt::format("targets.json.{}.0b0b.tmp", ended), "{");
  // A running writer's file still being written, and files that are not ours.
  const std::string running = fmt::format("targets.json.{}.0a0a.tmp", ::getppid());
  write_text(dir.path() / running, "{");
  // Another target's name and another suffix do not match the pattern, so even hour-old files
  // stay.
  for (const char* name : {"other.json.77.00ff.tmp", "targets.json.77.00ff.bak"}) {
    write_text(dir.path() / name, "x");
    fs::last_write_time(dir.path() / name, hour_ago);
  }

  ASSERT_TRUE(replace_file(path, "{}\n"));
  EXPECT_EQ(read_file(path).value(), "{}\n");
  // Left are the new target, the two files that do not match and the running writer's temporary;
  // replace_file's own temporary is gone too.
  std::vector<std::string> left = {"other.json.77.00ff.tmp", "targets.json",
                                   "targets.json.77.00ff.bak", running};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir.path()), left);
}

// A writer dropped before its commit, or failing, leaves no trace; the permission is exact only
// where asked for; release hands over the flushed file for the caller to put in place.
TEST(AtomicFile, PublishesWholeOrLeavesNothing) {
  TempDir t;
  const std::string path = t.sub("f");
  write_text(path, "old");
  {
    auto f = AtomicFile::open(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("new"));
  }
  EXPECT_EQ(read_text(path), "old");
  EXPECT_EQ(names_in(t.str()), std::vector<std::string>{"f"});

  auto missing = AtomicFile::open(path);
  ASSERT_TRUE(missing);
  // A missing source fails with the open error and leaves no temporary behind.
  auto r = missing->copy_from(t.sub("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + t.sub("nope") + ": no such file or directory");
  EXPECT_EQ(names_in(t.str()), std::vector<std::string>{"f"});

  // Under umask 077, Perm::exact keeps 0755 while the default gives 0755 less 077, which is 0700.
  const mode_t was = ::umask(077);
  auto exact = AtomicFile::open(path, 0755, ".new", AtomicFile::Perm::exact);
  auto masked = AtomicFile::open(path, 0755, ".new");
  ::umask(was);
  ASSERT_TRUE(exact && masked);
  ASSERT_TRUE(exact->copy_from(path));
  // release hands back the flushed temporary's path instead of renaming it over f, so it stays
  // beside f.
  const auto kept = exact->release();
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_text(*kept), "old");
  struct stat st {};
  ASSERT_EQ(::stat(kept->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(masked->write("newer"));
  ASSERT_TRUE(masked->commit());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_text(path), "newer");
  EXPECT_EQ(names_in(t.str()).size(), 2u) << "the released file stays";
}

TEST(UniqueSibling, NamesDifferEveryTime) {
  const std::string a = unique_sibling("/d/x.json", ".tmp");
  EXPECT_TRUE(a.starts_with(fmt::format("/d/x.json.{}.", ::getpid()))) << a;
  EXPECT_TRUE(a.ends_with(".tmp")) << a;
  // Path and process id are the same in both calls, so only the random part makes the names
  // differ.
  EXPECT_NE(a, unique_sibling("/d/x.json", ".tmp"));
}

}  // namespace
}  // namespace morvika::sys
