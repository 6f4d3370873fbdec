// Switching automatic updates on and off with the built updater on Linux: the installed copy,
// the systemd user units and the service manager's commands.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sys/process.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using ::testing::StartsWith;

const std::string kAutoOn =
    "Automatic updates are on. Morvika checks at login and every 6 hours.\n";
const std::string kAutoOff = "Automatic updates are off.\n";

// The program in /usr/bin or /bin, "" when it is not installed.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class Auto : public ::testing::Test {
 protected:
  // The copy, the units and the status file as they should be after a switch.
  void expect_switched(const fs::path& data_dir, bool on) {
    const fs::path copy = data_dir / "morvika-updater";
    const fs::path service = stage_.unit_dir() / "morvika-updater.service";
    const fs::path timer = stage_.unit_dir() / "morvika-updater.timer";
    EXPECT_EQ(fs::exists(copy), on);
    EXPECT_EQ(fs::exists(service), on);
    EXPECT_EQ(fs::exists(timer), on);
    EXPECT_THAT(read_text(stage_.ext() / "morvika-updater.json"),
                HasSubstr(fmt::format("\"autoUpdate\": {}", on)));
    EXPECT_THAT(read_text(data_dir / "update.log"),
                EndsWith(on ? " 자동 업데이트 켬\n" : " 자동 업데이트 끔\n"));
  }

  Stage stage_;
};

TEST_F(Auto, OnInstallsTheCopyAndStartsTheTimerAndOffRemovesBoth) {
  stage_.fake_systemctl();
  // A data folder whose name systemd would read wrongly unquoted: a blank and a percent sign.
  auto env = stage_.env();
  const fs::path data_home = stage_.root() / "my data 100%";
  env["XDG_DATA_HOME"] = data_home.string();
  const fs::path data_dir = data_home / "morvika" / "updater";
  const fs::path copy = data_dir / "morvika-updater";

  const Exit on = stage_.updater({"--auto", "on"}, env);
  ASSERT_EQ(on.code, 0) << on.out << on.err;
  EXPECT_EQ(on.out, kAutoOn);
  EXPECT_EQ(on.err, "");
  expect_switched(data_dir, true);

  // The copy is the program itself, ready to run.
  EXPECT_TRUE(read_text(copy) == read_text(MORVIKA_UPDATER_BIN));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The service runs that copy by its real path, quoted for systemd.
  const std::string real = fs::canonical(copy).string();
  EXPECT_THAT(read_text(stage_.unit_dir() / "morvika-updater.service"),
              HasSubstr(fmt::format("\nExecStart=\"{}\" --background\n",
                                    std::string(real).replace(real.find('%'), 1, "%%"))));
  EXPECT_EQ(stage_.systemctl_calls(),
            "--user daemon-reload\n--user enable --now morvika-updater.timer\n");
  // The folder the switch found is remembered for the background runs.
  EXPECT_THAT(read_text(data_dir / "targets.json"),
              HasSubstr(fmt::format("\"{}\"", stage_.ext().string())));

  // systemd itself accepts the units and finds the program they start.
  if (const std::string analyze = find_program("systemd-analyze"); !analyze.empty()) {
    const fs::path runtime = stage_.root() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    auto r = sys::run_process("/usr/bin/env",
                              {"XDG_RUNTIME_DIR=" + runtime.string(), analyze, "--user", "verify",
                               (stage_.unit_dir() / "morvika-updater.service").string(),
                               (stage_.unit_dir() / "morvika-updater.timer").string()});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok()) << r->failure << "\n" << r->output;
    EXPECT_EQ(r->output, "");
  }

  const Exit off = stage_.updater({"--auto", "off"}, env);
  ASSERT_EQ(off.code, 0) << off.out << off.err;
  EXPECT_EQ(off.out, kAutoOff);
  expect_switched(data_dir, false);
  EXPECT_THAT(stage_.systemctl_calls(),
              EndsWith("--user disable --now morvika-updater.timer\n--user daemon-reload\n"));
}

TEST_F(Auto, WithoutAUserServiceManagerOnFailsAndRemovesTheUnits) {
  const Exit on = stage_.updater({"--auto", "on"});
  EXPECT_EQ(on.code, 4) << on.out << on.err;
  const std::string failure = find_program("systemctl").empty() ? "" : "exit status ";
  EXPECT_THAT(on.out, StartsWith("Could not change automatic updates: systemctl --user "
                                 "daemon-reload: " +
                                 failure));
  EXPECT_THAT(on.out, EndsWith("\n"));
  EXPECT_FALSE(fs::exists(stage_.unit_dir() / "morvika-updater.service"));
  EXPECT_FALSE(fs::exists(stage_.unit_dir() / "morvika-updater.timer"));
  // The copy was installed before the schedule failed, and stays.
  EXPECT_TRUE(fs::exists(stage_.data_dir() / "morvika-updater"));
  EXPECT_THAT(stage_.log(), Not(HasSubstr("자동 업데이트")));
  EXPECT_FALSE(fs::exists(stage_.ext() / "morvika-updater.json"));

  // Switching off does not need the service manager: its refusals are ignored.
  const Exit off = stage_.updater({"--auto", "off"});
  EXPECT_EQ(off.code, 0) << off.out << off.err;
  EXPECT_EQ(off.out, kAutoOff);
  expect_switched(stage_.data_dir(), false);
}

}  // namespace
}  // namespace morvika::e2e
