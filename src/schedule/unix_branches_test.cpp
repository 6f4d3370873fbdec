/*
 * Tests the launchd and systemd branches against a temporary home, with a Recorder that logs every
 * command and sleep and answers each command through a chosen function. Mac bundles a darwin
 * scheduler with the plist path and launchctl calls its tests expect, built from the fake's uid
 * 501 and the com.morvika.updater label. The systemd tests compare the written unit files with
 * RenderSystemd and check the command order for enable and disable, including the cleanup after a
 * failed command or removal.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "schedule/fakes_test.hpp"
#include "schedule/schedule.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::schedule {
namespace {

using namespace std::chrono_literals;
using morvika::testing::read_text;
using morvika::testing::TempDir;
using morvika::testing::write_text;
using testing::Call;
using testing::Recorder;
namespace fs = std::filesystem;

const std::string kExe = "/Users/kim/Library/Application Support/Morvika/Morvika Updater.app";

struct Mac {
  TempDir home;
  Recorder rec;
  // Member order matters: home and rec are constructed before s, which needs the home path and the
  // recorder.
  Scheduler s = testing::makeScheduler("darwin", home.str(), {}, rec);
  std::string plist() const { return home.sub("Library/LaunchAgents/com.morvika.updater.plist"); }
  Call bootout() const { return {"/bin/launchctl", "bootout", "gui/501/com.morvika.updater"}; }
  Call bootstrap() const { return {"/bin/launchctl", "bootstrap", "gui/501", plist()}; }
};

TEST(Launchd, EnableWritesTheAgentEvenWhenNothingWasLoaded) {
  Mac m;
  // bootout fails the way it does when no job is loaded; Enable ignores that and goes on to
  // bootstrap.
  m.rec.answer = [](const Call& call) -> Result<void> {
    if (call[1] == "bootout") return base::fail(testing::exit1(call, "No such process"));
    return {};
  };
  ASSERT_EQ(m.s.plistPath(), m.plist());
  ASSERT_TRUE(m.s.Enable(kExe));
  EXPECT_EQ(m.rec.calls, (std::vector<Call>{m.bootout(), m.bootstrap()}));
  // A bootstrap that succeeds on its first try causes no back-off sleep.
  EXPECT_TRUE(m.rec.sleeps.empty());
  EXPECT_EQ(read_text(m.plist()),
            RenderLaunchd(kExe, m.home.sub("Library/Application Support/Morvika/launchd.log")));
  EXPECT_TRUE(m.s.Enabled());
}

TEST(Launchd, BootstrapBacksOff) {
  // Each failed bootstrap is followed by a sleep 500 ms longer than the last: two failures then a
  // success give 500 and 1000 ms, and three failures use up the attempts after sleeping 500, 1000
  // and 1500 ms.
  struct Case {
    int failures;
    std::vector<std::chrono::nanoseconds> sleeps;
    bool ok;
  } cases[] = {
      {2, {500ms, 1000ms}, true},
      {3, {500ms, 1000ms, 1500ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    Mac m;
    int attempts = 0;
    m.rec.answer = [&](const Call& call) -> Result<void> {
      // Only bootstrap calls count toward the failures; bootout and any bootstrap after the chosen
      // number of failures succeed.
      if (call[1] != "bootstrap" || ++attempts > c.failures) return {};
      return base::fail(testing::exit1(call, "Input/output error " + std::to_string(attempts)));
    };
    auto r = m.s.Enable(kExe);
    EXPECT_EQ(m.rec.sleeps, c.sleeps);
    // Both cases make three bootstrap calls: either the third try succeeds, or its failure ends
    // the retries.
    EXPECT_EQ(m.rec.calls,
              (std::vector<Call>{m.bootout(), m.bootstrap(), m.bootstrap(), m.bootstrap()}));
    EXPECT_EQ(m.s.Enabled(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "launchctl bootstrap gui/501 " + m.plist() +
                                      ": exit status 1 Input/output error 3");
      // After the last failure the agent file is removed, so Enabled reads false.
      EXPECT_FALSE(fs::exists(m.plist()));
    }
  }
}

TEST(Launchd, UnwritableAgentFolderRunsNothing) {
  Mac m;
  // A file named Library blocks creating the agent folder, so the write fails before any launchctl
  // call.
  write_text(m.home.sub("Library"), "a file, not a folder");
  EXPECT_FALSE(m.s.Enable(kExe));
  EXPECT_TRUE(m.rec.calls.empty());
}

TEST(Launchd, DisableUnloadsAndRemoves) {
  Mac m;
  // Every command fails, so only the file removal can decide Disable's result.
  m.rec.answer = [](const Call& call) { return base::fail(testing::exit1(call, "")); };
  // Nothing installed: the failing bootout is ignored and the missing file counts as removed.
  EXPECT_TRUE(m.s.Disable());
  write_text(m.plist(), "<plist/>");
  EXPECT_TRUE(m.s.Disable());
  EXPECT_FALSE(m.s.Enabled());
  // Each Disable issues only bootout, once per call.
  EXPECT_EQ(m.rec.calls, (std::vector<Call>{m.bootout(), m.bootout()}));

  // A removal that fails for another reason decides the result.
  write_text(m.plist() + "/inner", "x");
  EXPECT_FALSE(m.s.Disable());
}

TEST(Launchd, NoUserIdStillIssuesCommands) {
  Mac m;
  // A uid of -1 goes into the domain as it is, and nothing stops the commands.
  m.s.world.uid = -1;
  EXPECT_EQ(m.s.domain(), "gui/-1");
  ASSERT_TRUE(m.s.Enable(kExe));
  EXPECT_EQ(m.rec.calls,
            (std::vector<Call>{{"/bin/launchctl", "bootout", "gui/-1/com.morvika.updater"},
                               {"/bin/launchctl", "bootstrap", "gui/-1", m.plist()}}));
}

// The systemctl command lines the systemd tests expect, with the unit names the fake identity
// gives.
const Call kReload{"systemctl", "--user", "daemon-reload"};
const Call kEnableNow{"systemctl", "--user", "enable", "--now", "morvika-updater.timer"};
const Call kDisableNow{"systemctl", "--user", "disable", "--now", "morvika-updater.timer"};

TEST(Systemd, EnableWritesBothUnitsWhereConfigLives) {
  TempDir tmp;
  struct Case {
    std::string xdg;
    std::string dir;
  } cases[] = {
      {"", tmp.sub("home/.config/systemd/user")},
      {tmp.sub("cfg/"), tmp.sub("cfg/systemd/user")},
  };
  // A trailing slash on XDG_CONFIG_HOME still joins to a single folder path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg);
    Recorder rec;
    Scheduler s =
        testing::makeScheduler("linux", tmp.sub("home"), {{"XDG_CONFIG_HOME", c.xdg}}, rec);
    EXPECT_EQ(s.unitDir(), c.dir);
    // Before Enable no timer file exists, so the status is false.
    EXPECT_FALSE(s.Enabled());
    ASSERT_TRUE(s.Enable("/opt/morvika updater"));
    EXPECT_EQ(rec.calls, (std::vector<Call>{kReload, kEnableNow}));
    const auto [service, timer] = RenderSystemd("/opt/morvika updater");
    EXPECT_EQ(read_text(c.dir + "/morvika-updater.service"), service);
    EXPECT_EQ(read_text(c.dir + "/morvika-updater.timer"), timer);
    EXPECT_TRUE(s.Enabled());
  }
}

TEST(Systemd, FailedCommandRemovesBothUnits) {
  struct Case {
    std::string failing;
    std::vector<Call> calls;
  } cases[] = {
      {"daemon-reload", {kReload}},
      {"enable", {kReload, kEnableNow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    TempDir home;
    Recorder rec;
    rec.answer = [&](const Call& call) -> Result<void> {
      // call[2] is the systemctl subcommand after --user, so only the chosen command fails.
      if (call[2] != c.failing) return {};
      return base::fail(testing::exit1(call, "Failed to connect to bus"));
    };
    Scheduler s = testing::makeScheduler("linux", home.str(), {}, rec);
    auto r = s.Enable("/opt/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), testing::exit1(c.calls.back(), "Failed to connect to bus").text());
    // A failed reload stops before enable; in both cases both unit files are gone afterwards.
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_FALSE(fs::exists(home.sub(".config/systemd/user/morvika-updater.service")));
    EXPECT_FALSE(fs::exists(home.sub(".config/systemd/user/morvika-updater.timer")));
  }
}

TEST(Systemd, UnwritableTimerKeepsTheServiceAndRunsNothing) {
  TempDir home;
  // A folder at the timer's path makes the second write fail after the service is written; no
  // cleanup runs, because no command was issued.
  fs::create_directories(home.path() / ".config/systemd/user/morvika-updater.timer");
  Recorder rec;
  Scheduler s = testing::makeScheduler("linux", home.str(), {}, rec);
  EXPECT_FALSE(s.Enable("/opt/x"));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(fs::exists(home.sub(".config/systemd/user/morvika-updater.service")));
}

TEST(Systemd, DisableIgnoresTheServiceManager) {
  TempDir home;
  Recorder rec;
  rec.answer = [](const Call& call) { return base::fail(testing::exit1(call, "no bus")); };
  Scheduler s = testing::makeScheduler("linux", home.str(), {}, rec);
  const std::string dir = home.sub(".config/systemd/user/");

  // Nothing installed: both commands fail, the missing files count as removed.
  EXPECT_TRUE(s.Disable());
  // Both commands run even though each fails, and the reload comes after the removal.
  EXPECT_EQ(rec.calls, (std::vector<Call>{kDisableNow, kReload}));

  write_text(dir + "morvika-updater.service", "s");
  write_text(dir + "morvika-updater.timer", "t");
  EXPECT_TRUE(s.Disable());
  EXPECT_FALSE(fs::exists(dir + "morvika-updater.service"));
  EXPECT_FALSE(s.Enabled());

  // A timer that cannot be removed leaves the service alone; the reload still runs.
  rec.calls.clear();
  write_text(dir + "morvika-updater.service", "s");
  // A folder with content at the timer's path fails removal, which stops removeUnits before it
  // reaches the service.
  write_text(dir + "morvika-updater.timer/inner", "t");
  auto r = s.Disable();
  ASSERT_FALSE(r);
  // The returned error names the timer file.
  EXPECT_NE(r.error().text().find("morvika-updater.timer"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "morvika-updater.service"));
  EXPECT_EQ(rec.calls, (std::vector<Call>{kDisableNow, kReload}));
}

}  // namespace
}  // namespace morvika::schedule
