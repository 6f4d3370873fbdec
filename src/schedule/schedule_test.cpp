/*
 * Tests the shared scheduler pieces against real processes and files: New's world wiring, dispatch
 * on unsupported systems, the run and runFailure message format, the file helpers' modes and
 * errors, and the refusal of paths no scheduler file can hold. The dispatch tests build schedulers
 * through makeScheduler with a Recorder that captures commands and sleeps instead of running them,
 * so an empty call list shows nothing was executed. Umask pins the process mask while a test runs,
 * so the modes the helpers create can be compared exactly.
 */
#include "schedule/schedule.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/quote.hpp"
#include "platform/platform.hpp"
#include "schedule/fakes_test.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"

namespace morvika::schedule {
namespace {

using morvika::testing::TempDir;
using testing::Call;
using testing::Recorder;

// Only os, home and getenv are changed here; uid, user and now come from the real world, and New
// must keep them.
TEST(New, TakesTheWorldAndRunsCommandsItself) {
  sys::World w = platform::real_world();
  w.os = "linux";
  w.home = "/home/kim";
  w.getenv = [](const std::string& name) {
    return name == "XDG_DATA_HOME" ? std::string("/data") : std::string();
  };
  Scheduler s = New(w);
  EXPECT_EQ(s.world.os, "linux");
  EXPECT_EQ(s.world.home, "/home/kim");
  // dataDir follows XDG_DATA_HOME as the injected getenv reports it, not the real environment.
  EXPECT_EQ(s.dataDir(), "/data/morvika/updater");
  EXPECT_EQ(s.world.uid, platform::user_id());
  EXPECT_EQ(s.world.user, platform::user_name());
  ASSERT_TRUE(s.world.exec && s.world.now && s.world.sleep);
  EXPECT_LT(std::chrono::abs(s.world.now() - base::Clock::now()), std::chrono::seconds(5));
  EXPECT_TRUE(s.world.exec("/bin/sh", {"-c", "exit 0"}));
  // Failures read as the scheduler's own runner words them.
  auto failed = s.world.exec("/bin/sh", {"-c", "echo no; exit 3"});
  ASSERT_FALSE(failed);
  // The message is base name, joined arguments, failure text, then trimmed output: "sh" + "-c echo
  // no; exit 3" + "exit status 3" + "no".
  EXPECT_EQ(failed.error().text(), "sh -c echo no; exit 3: exit status 3 no");
}

TEST(Dispatch, UnsupportedSystemRunsNothing) {
  // An empty system name is unsupported too, and its error text ends right after the space.
  for (const std::string goos : {"freebsd", ""}) {
    SCOPED_TRACE(goos);
    Recorder rec;
    Scheduler s = testing::makeScheduler(goos, "/home/kim", {}, rec);
    auto r = s.Enable("/opt/morvika-updater");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "자동 업데이트를 지원하지 않는 운영체제 " + goos);
    // The error carries no sentinel category.
    EXPECT_EQ(r.error().sentinel(), Sentinel::none);
    EXPECT_TRUE(s.Disable());
    EXPECT_FALSE(s.Enabled());
    // For these systems none of Enable, Disable or Enabled issues a command or sleeps.
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(rec.sleeps.empty());
  }
}

TEST(Run, RealProcesses) {
  // 400 bytes are printed, but only the first 300 of the trimmed output survive, which is this
  // string of 300 'a's.
  const std::string as(300, 'a');
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // empty: success
  } cases[] = {
      {"/bin/sh", {"-c", "echo fine"}, ""},
      {"sh",
       {"-c", "echo '  out put '; echo err >&2; exit 3"},
       "sh -c echo '  out put '; echo err >&2; exit 3: exit status 3 out put \nerr"},
      // No output at all still leaves the separating space.
      {"/bin/sh", {"-c", "exit 4"}, "sh -c exit 4: exit status 4 "},
      // Output is trimmed first, then cut to 300 bytes.
      {"/bin/sh",
       {"-c", "printf '\\n  '; head -c 400 /dev/zero | tr '\\000' a; exit 1"},
       "sh -c printf '\\n  '; head -c 400 /dev/zero | tr '\\000' a; exit 1: exit status 1 " + as},
      {"/nonexistent/morvika-tool",
       {"--x"},
       "morvika-tool --x: fork/exec /nonexistent/morvika-tool: no such file or directory "},
      {"morvika-no-such-tool",
       {},
       "morvika-no-such-tool : exec: \"morvika-no-such-tool\": executable file not found in "
       "$PATH "},
  };
  // Start failures use the process layer's own text; with no arguments the joined list is empty,
  // so "morvika-no-such-tool" is followed by a space before the colon.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    auto r = run(c.program, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().sentinel(), Sentinel::none);
  }
}

// Calls runFailure directly, so Windows and macOS command paths can be checked on any host.
TEST(Run, FailureTextNamesTheLastPathElement) {
  struct Case {
    std::string program;
    std::string output;
    std::string want;
  } cases[] = {
      {"C:\\Windows\\System32\\schtasks.exe", "ERROR: Access is denied.\r\n",
       "schtasks.exe /Query: exit status 1 ERROR: Access is denied."},
      {"/bin/launchctl", "", "launchctl /Query: exit status 1 "},
      {"systemctl", "\xC2\xA0 Failed \xE3\x80\x80\n", "systemctl /Query: exit status 1 Failed"},
      // The cut counts bytes and may split a character.
      {"x", std::string(299, 'b') + "\xED\x95\x9C",
       "x /Query: exit status 1 " + std::string(299, 'b') + "\xED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The trim also removes the non-ASCII spaces around "Failed", and after 299 'b's only the
    // first byte of the following three-byte character fits under the 300-byte cut.
    EXPECT_EQ(runFailure(c.program, {"/Query"}, "exit status 1", c.output).text(), c.want);
  }
}

// Restores the process umask when a test is done with it.
struct Umask {
  // umask returns the previous mask, and the destructor puts it back even when an assertion ends
  // the test early.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission and special bits and drops the file-type bits.
  return st.st_mode & 07777;
}

TEST(Files, WriteCreatesFoldersAndTruncatesInPlace) {
  TempDir tmp;
  // A zero mask leaves the requested modes unchanged, so the 0755 folders and the 0644 file can be
  // compared exactly.
  Umask none(0);
  const std::string file = tmp.sub("a/b/c.txt");
  ASSERT_TRUE(writeFile(file, "a longer first text"));
  // The second, shorter write must truncate the file rather than leave the tail of the first text.
  ASSERT_TRUE(writeFile(file, "short"));
  EXPECT_EQ(morvika::testing::read_text(file), "short");
  EXPECT_EQ(mode_of(tmp.sub("a")), 0755u);
  EXPECT_EQ(mode_of(tmp.sub("a/b")), 0755u);
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_TRUE(fileExists(file));

  // A file where a folder should be stops the write.
  EXPECT_FALSE(writeFile(tmp.sub("a/b/c.txt/d.txt"), "x"));
}

TEST(Files, RemoveIfExists) {
  TempDir tmp;
  const std::string file = tmp.sub("f");
  // Removing a file that is not there succeeds.
  EXPECT_TRUE(removeIfExists(file));
  morvika::testing::write_text(file, "x");
  EXPECT_TRUE(removeIfExists(file));
  EXPECT_FALSE(fileExists(file));

  // Anything but "does not exist" is reported.
  morvika::testing::write_text(tmp.sub("d/inner"), "x");
  // A folder with content cannot be removed as a file, and that failure is returned rather than
  // ignored.
  EXPECT_FALSE(removeIfExists(tmp.sub("d")));
}

TEST(Files, PermissionRefusals) {
  TempDir tmp;
  // The folder modes are set after their files are written; 0755 denies writes to anyone but the
  // owner, and 0700 also denies lookups.
  morvika::testing::write_text(tmp.sub("closed/f"), "x");
  ::chmod(tmp.sub("closed").c_str(), 0700);
  morvika::testing::write_text(tmp.sub("readonly/f"), "x");
  ::chmod(tmp.sub("readonly").c_str(), 0755);
  const std::string got = morvika::testing::as_unprivileged([&] {
    std::string out;
    // A status query refused by permissions reads as absent rather than as an error.
    out += fileExists(tmp.sub("closed/f")) ? "exists " : "absent ";
    auto removed = removeIfExists(tmp.sub("readonly/f"));
    out += removed ? "removed " : (is_permission(removed.error()) ? "refused " : "other ");
    auto written = writeFile(tmp.sub("readonly/new/f"), "x");
    out += written ? "written" : (is_permission(written.error()) ? "refused" : "other");
    return out;
  });
  // Both refusals must be recognised as permission errors, and the refused removal leaves the file
  // in place.
  EXPECT_EQ(got, "absent refused refused");
  EXPECT_TRUE(fileExists(tmp.sub("readonly/f")));
}

TEST(Dispatch, PathsNoFileCanHoldAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string goos, path;
    bool ok;
  } cases[] = {
      {"linux", "/home/kim/.local/share/morvika/updater/morvika-updater", true},
      {"linux", "/home/김 민수/\"q\" 'a' \\b $HOME 100%/x", true},
      // A line feed would end the ExecStart line and start a directive of its own.
      {"linux", "/data\nExecStartPre=/bin/evil/morvika-updater", false},
      {"linux", "/data\t/x", false},
      {"linux", "/data\x1b[0m/x", false},
      {"linux", "/data\x7f/x", false},
      {"linux", "/bad\xff/x", false},
      {"darwin", "/Users/kim/Library/Application Support/Morvika/x", true},
      {"darwin", "/Users/kim/a\rb/x", false},
      {"darwin", "/Users/kim/\xef\xbf\xbe/x", false},  // U+FFFE, not an XML character
      {"windows", "C:\\Users\\kim & co\\AppData\\MorvikaUpdater.exe", true},
      // The task's command expands %VARIABLES% and has no escape for the sign.
      {"windows", "C:\\Users\\100%\\MorvikaUpdater.exe", false},
      {"windows", "C:\\Users\\a\nb\\MorvikaUpdater.exe", false},
  };
  // For each refused path the error quotes the path, and Enable on a fresh home stops before any
  // command runs or any file is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goos + " " + c.path);
    EXPECT_EQ(checkPath(c.goos, c.path).has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(checkPath(c.goos, c.path).error().text(),
              "자동 업데이트 파일에 그대로 쓸 수 없는 경로 " + base::quote(c.path));
    TempDir home;
    testing::InDir in(home.path());
    testing::Recorder rec;
    Scheduler s = testing::makeScheduler(c.goos, home.str(), {}, rec);
    EXPECT_FALSE(s.Enable(c.path));
    EXPECT_TRUE(rec.calls.empty());
    // The home must stay empty, because the path check comes before the data directory or any unit
    // folder is created.
    EXPECT_TRUE(morvika::testing::names_in(home.path()).empty());
  }
  // The launchd job's log goes into the data directory, which comes from the home folder.
  TempDir home;
  testing::Recorder rec;
  // Here the executable path is acceptable but the home holds a line feed, and Enable still stops
  // before any command or file.
  Scheduler mac = testing::makeScheduler("darwin", home.sub("a\nb"), {}, rec);
  EXPECT_FALSE(mac.Enable("/Applications/x"));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(morvika::testing::names_in(home.path()).empty());
}

}  // namespace
}  // namespace morvika::schedule
