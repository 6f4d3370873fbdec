/*
 * Drives a Scheduler set up for Windows against a Recorder that logs each schtasks invocation and
 * answers it through a replaceable callback. The tests fix where schtasks.exe is looked for, and
 * check that Enable writes the task XML as UTF-16, passes it to "/Create /F /XML" and removes it
 * whether the create succeeds or fails. Enabled reduces to whether "/Query" succeeds, and Disable
 * deletes only after a successful query. Error texts are checked word for word, naming the program
 * by its base name and joining its arguments with spaces.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "schedule/fakes_test.hpp"
#include "schedule/schedule.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::schedule {
namespace {

using namespace std::chrono_literals;
using morvika::testing::TempDir;
using testing::Call;
using testing::Recorder;

// The command in the usual Windows folder, or, on Windows itself, in its system folder.
const std::string kSchtasks = platform::system_dir().empty()
                                  ? "C:\\Windows\\System32\\schtasks.exe"
                                  : platform::system_dir() + "\\schtasks.exe";
// On a POSIX host this backslashed name is one relative file name, so with InDir it lands inside
// the temporary folder the tests inspect through tmp.path() / kTaskFile.
const std::string kTaskFile = "C:\\Users\\kim\\AppData\\Local\\Morvika\\Updater\\task.xml";
const std::string kExe = "C:\\Users\\kim\\AppData\\Local\\Morvika\\Updater\\MorvikaUpdater.exe";

// Every scheduler here uses the home "C:\Users\kim" and the user "CORP\kim", so the task each test
// renders for comparison matches what Enable renders.
Scheduler windows(Recorder& rec, std::map<std::string, std::string> env = {}) {
  Scheduler s = testing::makeScheduler("windows", "C:\\Users\\kim", std::move(env), rec);
  s.world.user = "CORP\\kim";
  return s;
}

TEST(Schtasks, CommandUnderTheWindowsFolder) {
  struct Case {
    std::string systemRoot;
    std::string want;
  } cases[] = {
      {"", "C:\\Windows\\System32\\schtasks.exe"},
      {"D:\\WINNT", "D:\\WINNT\\System32\\schtasks.exe"},
      {"D:/Win/", "D:\\Win\\System32\\schtasks.exe"},
  };
  // A Windows host names its system folder itself, whatever the environment says.
  const std::string system = platform::system_dir();
  // On a Windows host the expected command is the system folder's for every case. Otherwise an
  // empty SystemRoot falls back to "C:\Windows", and "D:/Win/" shows forward slashes turned into
  // backslashes and the trailing slash dropped.
  for (const auto& c : cases) {
    Recorder rec;
    const std::string want = system.empty() ? c.want : system + "\\schtasks.exe";
    EXPECT_EQ(windows(rec, {{"SystemRoot", c.systemRoot}}).schtasks(), want) << c.systemRoot;
  }
}

TEST(WindowsTask, EnableWritesTheTaskOnlyWhileCreating) {
  TempDir tmp;
  testing::InDir in(tmp.path());
  Recorder rec;
  Scheduler s = windows(rec);
  auto t = s.world.now();
  // The clock is frozen at t and moved only by the test, so each Enable renders a known time.
  s.world.now = [&t] { return t; };
  std::vector<std::string> seen;  // the task file as the create command found it
  // Reads the file named by the last argument while the command is still "running", capturing the
  // task file as schtasks would see it. The file is gone again by the time Enable returns.
  rec.answer = [&](const Call& call) -> Result<void> {
    seen.push_back(morvika::testing::read_text(call.back()));
    return {};
  };

  ASSERT_TRUE(s.Enable(kExe));
  const auto first = t;
  // Moving the clock shows that the second Enable renders a new task with the new time rather than
  // reusing the first file.
  t += 90min;
  ASSERT_TRUE(s.Enable(kExe));

  const Call create{kSchtasks, "/Create", "/F", "/TN", "Morvika Updater", "/XML", kTaskFile};
  // Both Enables issue the same single create, with no query or delete before it.
  EXPECT_EQ(rec.calls, (std::vector<Call>{create, create}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], utf16LE(RenderWindowsTask(kExe, "CORP\\kim", first)));
  EXPECT_EQ(seen[1], utf16LE(RenderWindowsTask(kExe, "CORP\\kim", t)));
  // The task file is removed after each successful create.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kTaskFile));
  EXPECT_TRUE(rec.sleeps.empty());
}

TEST(WindowsTask, FailedCreateRemovesTheTaskFile) {
  TempDir tmp;
  testing::InDir in(tmp.path());
  Recorder rec;
  Scheduler s = windows(rec);
  // Every call fails with exit status 1 and the output "ERROR: denied".
  rec.answer = [](const Call& call) { return base::fail(testing::exit1(call, "ERROR: denied")); };

  auto r = s.Enable(kExe);
  ASSERT_FALSE(r);
  // The text starts with the base name "schtasks.exe" followed by the arguments joined by spaces,
  // then ": exit status 1 " and the command's output.
  EXPECT_EQ(r.error().text(), "schtasks.exe /Create /F /TN Morvika Updater /XML " + kTaskFile +
                                  ": exit status 1 ERROR: denied");
  EXPECT_EQ(rec.calls.size(), 1u);
  // The task file is removed even though the create failed.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kTaskFile));
}

TEST(WindowsTask, UnwritableTaskFileRunsNothing) {
  TempDir tmp;
  testing::InDir in(tmp.path());
  // A folder in the task file's place makes opening the file fail, before any command is run.
  std::filesystem::create_directory(tmp.path() / kTaskFile);
  Recorder rec;
  auto r = windows(rec).Enable(kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + kTaskFile + ": is a directory");
  EXPECT_TRUE(rec.calls.empty());
}

TEST(WindowsTask, EnabledAsksTheQuery) {
  // Enabled is true exactly when the one "/Query" call succeeds; its failure, whatever the
  // message, means not registered.
  for (bool registered : {true, false}) {
    Recorder rec;
    rec.answer = [&](const Call& call) -> Result<void> {
      if (registered) return {};
      return base::fail(testing::exit1(call, "ERROR: The system cannot find the file specified."));
    };
    EXPECT_EQ(windows(rec).Enabled(), registered);
    EXPECT_EQ(rec.calls, (std::vector<Call>{{kSchtasks, "/Query", "/TN", "Morvika Updater"}}));
  }
}

TEST(WindowsTask, DisableDeletesOnlyARegisteredTask) {
  const Call query{kSchtasks, "/Query", "/TN", "Morvika Updater"};
  const Call del{kSchtasks, "/Delete", "/F", "/TN", "Morvika Updater"};
  struct Case {
    const char* name;
    bool queryOK;
    bool deleteOK;
    std::vector<Call> calls;
    std::string err;  // empty: success
  } cases[] = {
      {"absent", false, true, {query}, ""},
      {"registered", true, true, {query, del}, ""},
      {"delete fails",
       true,
       false,
       {query, del},
       "schtasks.exe /Delete /F /TN Morvika Updater: exit status 1 ERROR: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.answer = [&](const Call& call) -> Result<void> {
      // The second argument tells a query from a delete, so each case sets the two results
      // independently.
      const bool ok = call[1] == "/Query" ? c.queryOK : c.deleteOK;
      if (ok) return {};
      return base::fail(testing::exit1(call, "ERROR: denied"));
    };
    // An absent task means Disable issues no delete and still succeeds. When the delete itself
    // fails, its error is returned.
    auto r = windows(rec).Disable();
    EXPECT_EQ(rec.calls, c.calls);
    if (c.err.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace morvika::schedule
