#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "state/lockfile.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"

namespace morvika::state {
namespace {

using namespace std::chrono_literals;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

base::TimePoint unixTime(std::int64_t s) {
  return base::TimePoint(std::chrono::seconds(s));
}

// The id of a process that has already ended.
long long deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

constexpr std::int64_t kNow = 1'800'000'000;

// A lock line as this program writes it: process id, time, host, boot id, and whether the
// system keeps a lock on the file ("held") or only the process id tells ("pid").
std::string lockLine(long long pid, std::int64_t time, std::string_view mode,
                     std::string host = hostName(), std::string boot = bootId()) {
  return fmt::format("{} {} {} {} {}\n", pid, time, host.empty() ? "-" : host,
                     boot.empty() ? "-" : boot, mode);
}

// The line this process writes when it takes the lock at time.
std::string ownLine(std::int64_t time) {
  return lockLine(::getpid(), time, "held");
}

// A child process that holds the system's lock on path until the returned function is called,
// the way a run holds its lock.
std::function<void()> holdInChild(const std::string& path, OsLock kind = defaultOsLock()) {
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) return [] {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    const HeldFile held = HeldFile::lock(path, kind);
    const char c = held.held() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    char x;
    (void)!::read(done[0], &x, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 'n';
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 'y') << "the child could not lock " << path;
  return [pid, fd = done[1]] {
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
  };
}

TEST(Lock, WritesPidAndTimeAndReleasesByRemoval) {
  TempDir t;
  const std::string data = t.sub("new/data");  // created on demand
  auto release = Lock(data, [] { return unixTime(kNow) + 900ms; });
  ASSERT_TRUE(release) << release.error().text();
  const std::string path = data + "/updater.lock";
  EXPECT_EQ(read_text(path), ownLine(kNow));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Held by this live process: a second attempt is refused with the sentinel.
  auto again = Lock(data, [] { return unixTime(kNow + 60); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), Sentinel::locked));
  EXPECT_EQ(again.error().text(), "locked");

  ASSERT_TRUE((*release)());
  EXPECT_FALSE(fs::exists(path));
  // Releasing twice reports the missing file.
  EXPECT_FALSE((*release)());
  EXPECT_TRUE(Lock(data, [] { return unixTime(kNow); }));
}

TEST(Lock, StaleRules) {
  const long long self = ::getpid();
  const long long dead = deadPid();
  struct Case {
    std::string name;
    std::string content;
    bool want;
  };
  const std::vector<Case> cases = {
      {"dead pid, fresh time", fmt::format("{} {}\n", dead, kNow), true},
      {"live pid, 29 minutes", fmt::format("{} {}\n", self, kNow - 29 * 60), false},
      {"live pid, exactly 30 minutes", fmt::format("{} {}\n", self, kNow - 30 * 60), false},
      {"live pid, 31 minutes", fmt::format("{} {}\n", self, kNow - 31 * 60), true},
      {"live pid, time in the future", fmt::format("{} {}\n", self, kNow + 3600), false},
      {"pid 0 counts as dead", fmt::format("0 {}\n", kNow), true},
      {"negative pid counts as dead", fmt::format("-5 {}\n", kNow), true},
      {"first field not a number, fresh", fmt::format("abc {}\n", kNow), false},
      {"first field not a number, old", fmt::format("abc {}\n", kNow - 31 * 60), true},
      {"first field out of range is not a number", fmt::format("99999999999999999999 {}", kNow),
       false},
      {"live pid, unreadable time", fmt::format("{} abc\n", self), true},
      {"live pid, time out of range", fmt::format("{} 9223372036854775808\n", self), true},
      {"live pid, very old time", fmt::format("{} -9223372036854775808\n", self), true},
      {"signed fields", fmt::format("+{} +{}\n", self, kNow), false},
      {"any white space", fmt::format("\t{}\r\n {} extra\n", self, kNow - 60), false},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_text(t.path() / "updater.lock", c.content);
    EXPECT_EQ(stale(t.sub("updater.lock"), unixTime(kNow)), c.want) << c.name;
  }
}

TEST(Lock, TheSystemLockDecidesForAHolderOfThisBoot) {
  const long long self = ::getpid();
  const long long dead = deadPid();
  const std::string otherBoot = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string name;
    std::string content;
    bool heldByAChild;
    bool want;
  };
  const std::vector<Case> cases = {
      // A live holder: never broken, however old its time, whatever the clock or its id.
      {"held, hours old", lockLine(dead, kNow - 5 * 3600, "held"), true, false},
      {"held, years ahead", lockLine(dead, kNow + 400 * 86400, "held"), true, false},
      {"held, unreadable time", lockLine(dead, 0, "held") + "x", true, false},
      {"a legacy line, held", fmt::format("{} {}\n", dead, kNow - 3600), true, false},
      {"a container of this kernel", lockLine(dead, kNow - 3600, "held", "box", bootId()), true,
       false},
      // The system dropped the holder's lock: it has ended, even if its id lives again.
      {"let go, its id in use again", lockLine(self, kNow, "held"), false, true},
      {"let go, in a container", lockLine(self, kNow, "held", "box", bootId()), false, true},
      // Where the file system keeps no lock, the process table of this kernel decides.
      {"no system lock, alive, hours old", lockLine(self, kNow - 5 * 3600, "pid"), false, false},
      {"no system lock, gone", lockLine(dead, kNow, "pid"), false, true},
      // This machine started again since: whatever it held is gone.
      {"an earlier boot", lockLine(self, kNow, "pid", hostName(), otherBoot), false, true},
      // Another machine's ids mean nothing here: only its age tells.
      {"another machine, fresh", lockLine(dead, kNow - 60, "held", "elsewhere", otherBoot), false,
       false},
      {"another machine, 31 minutes",
       lockLine(self, kNow - 31 * 60, "held", "elsewhere", otherBoot), false, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string path = t.sub("updater.lock");
    write_text(path, c.content);
    const auto let_go = c.heldByAChild ? holdInChild(path) : [] {};
    EXPECT_EQ(stale(path, unixTime(kNow)), c.want) << c.name;
    let_go();
  }
}

TEST(Lock, BothKindsOfSystemLockAreSeenAcrossOpenFilesAndDroppedWithTheirHolder) {
  for (const OsLock kind : {OsLock::ofd, OsLock::flock}) {
    TempDir t;
    const std::string path = t.sub("f");
    write_text(path, "x");
    EXPECT_EQ(lockHolder(path, kind), Holder::free);
    {
      const HeldFile held = HeldFile::lock(path, kind);
      ASSERT_TRUE(held.held());
      // Another open file of this very process meets it, as another process does.
      EXPECT_EQ(lockHolder(path, kind), Holder::held);
      EXPECT_FALSE(HeldFile::lock(path, kind).held());
      const pid_t child = ::fork();
      if (child == 0) _exit(lockHolder(path, kind) == Holder::held ? 0 : 1);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(lockHolder(path, kind), Holder::free);
    const auto let_go = holdInChild(path, kind);
    EXPECT_EQ(lockHolder(path, kind), Holder::held);
    let_go();
    EXPECT_EQ(lockHolder(path, kind), Holder::free) << "dropped when its process ended";

    // Created in place: locked before its content is written.
    auto created = HeldFile::create(t.sub("g"), kind);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->held());
    EXPECT_EQ(lockHolder(t.sub("g"), kind), Holder::held);
    EXPECT_TRUE(created->write("line\n"));
    EXPECT_EQ(read_text(t.path() / "g"), "line\n");
    auto again = HeldFile::create(t.sub("g"), kind);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), std::errc::file_exists);
  }
}

TEST(Lock, ALiveRunsLockHoldsWhateverTheClockSays) {
  // The holder's lock taken at kNow; the next runs come hours later (a suspended laptop, a
  // clock stepped forward) or before it (a clock stepped back).
  TempDir t;
  const std::string data = t.sub("data");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    auto r = Lock(data, [] { return unixTime(kNow); });
    const char c = r ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    char x;
    (void)!::read(done[0], &x, 1);
    _exit(0);  // ends without releasing, as a killed run does
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 'n';
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  for (const std::int64_t later : {kNow + 6 * 3600, kNow + 400 * 86400, kNow - 86400}) {
    auto r = Lock(data, [later] { return unixTime(later); });
    ASSERT_FALSE(r) << later;
    EXPECT_TRUE(is(r.error(), Sentinel::locked));
  }
  ::close(done[1]);
  ::waitpid(holder, nullptr, 0);
  // Its process gone, the lock it left is broken at once, even with the same clock.
  EXPECT_TRUE(Lock(data, [] { return unixTime(kNow); }));
}

TEST(Lock, FewerThanTwoFieldsJudgedByModificationTime) {
  for (const std::string& content :
       std::vector<std::string>{"", "12345", fmt::format("{}\n", deadPid())}) {
    TempDir t;
    const std::string path = t.sub("updater.lock");
    write_text(path, content);
    const auto mtime = std::chrono::time_point_cast<base::Clock::duration>(
        std::chrono::file_clock::to_sys(fs::last_write_time(path)));
    EXPECT_FALSE(stale(path, mtime + 29min)) << "'" << content << "'";
    EXPECT_FALSE(stale(path, mtime + 30min)) << "'" << content << "'";
    EXPECT_TRUE(stale(path, mtime + 31min)) << "'" << content << "'";
  }
  TempDir t;
  EXPECT_TRUE(stale(t.sub("missing.lock"), base::Clock::now()));
}

TEST(Lock, BreaksStaleLocksAndKeepsLiveOnes) {
  const long long self = ::getpid();
  struct Case {
    std::string name;
    std::string content;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"dead process", fmt::format("{} {}\n", deadPid(), kNow), true},
      {"live, 29 minutes", fmt::format("{} {}\n", self, kNow - 29 * 60), false},
      {"live, 31 minutes", fmt::format("{} {}\n", self, kNow - 31 * 60), true},
      {"abc, fresh", fmt::format("abc {}\n", kNow), false},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_text(t.path() / "updater.lock", c.content);
    auto r = Lock(t.str(), [] { return unixTime(kNow); });
    EXPECT_EQ(r.has_value(), c.taken) << c.name;
    if (c.taken) {
      EXPECT_EQ(read_text(t.path() / "updater.lock"), ownLine(kNow));
    } else {
      EXPECT_TRUE(is(r.error(), Sentinel::locked)) << c.name;
      EXPECT_EQ(read_text(t.path() / "updater.lock"), c.content) << "a live lock is untouched";
    }
  }
}

TEST(Lock, PermissionFailures) {
  // An unreadable lock file counts as stale; breaking it needs only a writable folder.
  TempDir t;
  const std::string shared = t.sub("shared");
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  write_text(shared + "/updater.lock", fmt::format("{} {}\n", ::getpid(), kNow));
  ::chmod((shared + "/updater.lock").c_str(), 0600);
  EXPECT_EQ(testing::as_unprivileged([&]() -> std::string {
              if (!stale(shared + "/updater.lock", unixTime(kNow))) return "not stale";
              auto r = Lock(shared, [] { return unixTime(kNow); });
              return r ? "taken" : r.error().text();
            }),
            "taken");

  // A folder where the file cannot be created gives the file system's error, not "locked".
  const std::string closed = t.sub("closed");
  fs::create_directories(closed);
  EXPECT_THAT(testing::as_unprivileged([&]() -> std::string {
                auto r = Lock(closed, [] { return unixTime(kNow); });
                if (r) return "taken";
                return fmt::format("{} {} {}", is(r.error(), Sentinel::locked),
                                   base::is_permission(r.error()), r.error().text());
              }),
              ::testing::MatchesRegex(fmt::format(
                  "false true open {}/updater\\.lock\\.[0-9]+\\.[0-9a-f]+\\.tmp: permission denied",
                  closed)));

  // Another run's lock in a folder this user may not write to still says "locked".
  write_text(closed + "/updater.lock", fmt::format("{} {}\n", ::getpid(), kNow));
  EXPECT_EQ(testing::as_unprivileged([&]() -> std::string {
              auto r = Lock(closed, [] { return unixTime(kNow); });
              return r ? "taken" : r.error().text();
            }),
            "locked");

  // A data directory that cannot be created.
  write_text(t.path() / "file", "x");
  auto r = Lock(t.sub("file/data"), [] { return unixTime(kNow); });
  ASSERT_FALSE(r);
  EXPECT_FALSE(is(r.error(), Sentinel::locked));
}

// Starts runs processes that call Lock at the same moment and hold what they got until all
// have tried; returns their verdicts, sorted: W took the lock, L was turned away, E failed.
std::string lockTogether(const std::string& data, int runs) {
  int start[2], results[2], finish[2];
  if (::pipe(start) != 0 || ::pipe(results) != 0 || ::pipe(finish) != 0) return "pipe";
  std::vector<pid_t> children;
  for (int i = 0; i < runs; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      char c;
      ::close(start[1]);
      ::close(finish[1]);
      (void)!::read(start[0], &c, 1);  // released together when the parent closes it
      auto r = Lock(data, [] { return base::Clock::now(); });
      const char verdict = r ? 'W' : (is(r.error(), Sentinel::locked) ? 'L' : 'E');
      (void)!::write(results[1], &verdict, 1);
      (void)!::read(finish[0], &c, 1);  // hold the lock until every run has tried
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  ::close(finish[0]);
  ::close(start[1]);
  std::string verdicts;
  char c;
  while (verdicts.size() < children.size() && ::read(results[0], &c, 1) == 1)
    verdicts += c;
  ::close(finish[1]);
  for (pid_t pid : children)
    ::waitpid(pid, nullptr, 0);
  ::close(results[0]);
  std::sort(verdicts.begin(), verdicts.end());
  return verdicts;
}

TEST(Lock, ConcurrentProcessesExactlyOneWins) {
  // Runs that all judge the same stale lock at once: only one may break it, or a later
  // breaker removes the lock the first one has just taken and both go ahead.
  struct Case {
    std::string name;
    std::function<std::string()> left;  // the lock file found, "" for none
  };
  const std::vector<Case> cases = {
      {"no lock", [] { return std::string(); }},
      {"dead process", [] { return fmt::format("{} {}\n", deadPid(), kNow); }},
      {"taken long ago",
       [] {
         const auto day_ago = std::chrono::system_clock::now() - std::chrono::hours(24);
         return fmt::format(
             "{} {}\n", ::getppid(),
             std::chrono::floor<std::chrono::seconds>(day_ago.time_since_epoch()).count());
       }},
      {"not a lock", [] { return std::string("garbage"); }},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      TempDir t;
      const std::string data = t.sub("data");
      if (const std::string left = c.left(); !left.empty()) {
        write_text(data + "/updater.lock", left);
        fs::last_write_time(data + "/updater.lock",
                            fs::file_time_type::clock::now() - std::chrono::hours(24));
      }
      ASSERT_EQ(lockTogether(data, 4), "LLLW") << c.name << ", round " << round;
      EXPECT_EQ(names_in(data), std::vector<std::string>{"updater.lock"}) << c.name;
    }
  }
}

TEST(Lock, TheFileIsCompleteTheMomentItExists) {
  // A run killed between creating the lock and writing it must not leave an empty lock that
  // blocks every run for half an hour: a reader never sees the file without its content.
  TempDir t;
  const std::string data = t.sub("data");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3000; ++i) {
      auto release = Lock(data, [] { return base::Clock::now(); });
      if (!release || !(*release)()) _exit(1);
    }
    _exit(0);
  }
  int seen = 0, torn = 0, status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    auto content = sys::read_file(data + "/updater.lock");
    if (!content) continue;
    ++seen;
    if (!std::regex_match(*content, std::regex("[0-9]+ [0-9]+ \\S+ \\S+ held\n"))) ++torn;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(torn, 0) << "of " << seen;
}

TEST(Lock, ReleaseRemovesOnlyItsOwnLock) {
  TempDir t;
  const std::string path = t.sub("updater.lock");
  auto ours = Lock(t.str(), [] { return unixTime(kNow); });
  ASSERT_TRUE(ours);
  // Another run judged ours stale (past 30 minutes), broke it and took the lock.
  const std::string theirs = fmt::format("{} {}\n", ::getppid(), kNow + 1900);
  write_text(t.sub("theirs"), theirs);
  fs::rename(t.sub("theirs"), path);

  auto r = (*ours)();
  ASSERT_FALSE(r);
  EXPECT_FALSE(is(r.error(), Sentinel::locked));
  EXPECT_EQ(read_text(path), theirs);
  EXPECT_EQ(names_in(t.str()), std::vector<std::string>{"updater.lock"});
}

TEST(Lock, WhatNoRunCanClearIsAFailureNotABusyLock) {
  // A folder at the lock's place.
  TempDir t;
  fs::create_directories(t.sub("updater.lock"));
  auto dir = Lock(t.str(), [] { return unixTime(kNow); });
  ASSERT_FALSE(dir);
  EXPECT_FALSE(is(dir.error(), Sentinel::locked));
  EXPECT_EQ(dir.error().text(), fmt::format("open {}: is a directory", t.sub("updater.lock")));

  // A stale lock this user may not move: another user's, in a shared folder with the sticky
  // bit.
  TempDir u;
  const std::string shared = u.sub("shared");
  write_text(shared + "/updater.lock", fmt::format("{} {}\n", deadPid(), kNow));
  ::chmod(shared.c_str(), 01777);
  EXPECT_EQ(testing::as_unprivileged([&]() -> std::string {
              auto r = Lock(shared, [] { return unixTime(kNow); });
              if (r) return "taken";
              return fmt::format("{} {}", is(r.error(), Sentinel::locked),
                                 base::is_permission(r.error()));
            }),
            "false true");
}

}  // namespace
}  // namespace morvika::state
