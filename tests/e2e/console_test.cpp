// The built updater on a pseudo-terminal: what a person at a terminal sees and answers.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/pty.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using ::testing::StartsWith;
using testing::write_text;

// English texts of the screen.
const std::string kChecking = "Checking for Morvika updates…\n";
const std::string kNotFound =
    "Could not find the Morvika extension folder. Check its location under Details for Morvika "
    "in chrome://extensions.\n";
const std::string kPickLine = "Type the folder path and press Enter (leave empty to close): ";
const std::string kAskAutoOn = "Get updates automatically from now on? (Y/n) ";
const std::string kAskAutoOff = "Automatic updates are on. Turn them off? (y/N) ";
const std::string kAskBlockedLine =
    "Press Enter to search again, or type n to enter the folder path yourself: ";
const std::string kUpdatedTo110 =
    "Updated Morvika in 1 Chrome profile(s) to v1.1.0. The extension reloads within 20 "
    "seconds.\n";

std::string updated_line(const fs::path& dir) {
  return fmt::format("· {}: v1.0.0 → v1.1.0\n", dir.string());
}

bool units_exist(const Stage& s) {
  return fs::exists(s.unit_dir() / "morvika-updater.service") ||
         fs::exists(s.unit_dir() / "morvika-updater.timer");
}

// The profile of the stage no longer names the extension: the scan finds nothing.
void forget_in_chrome(const Stage& s) {
  fs::remove_all(s.config_home() / "google-chrome");
}

TEST(Console, KoreanRunOffersAutomaticUpdatesAndReportsTheSwitch) {
  Stage stage;
  stage.publish("1.1.0");
  stage.serve();
  const std::string head = "Morvika 업데이트 확인 중…\n" +
                           fmt::format("· {}: v1.0.0 → v1.1.0\n", stage.ext().string()) +
                           "크롬 1곳을 v1.1.0 로 바꿨습니다. 확장이 20초 안에 다시 올라옵니다.\n" +
                           "앞으로 자동으로 받을까요? (Y/n) 네\n";

  // Without a user service manager to reach, the switch fails after the update, and the
  // run keeps the update's exit code.
  {
    SCOPED_TRACE("no service manager");
    auto env = stage.env();
    env.erase("MORVIKA_UPDATER_LANG");
    env["LANG"] = "ko_KR.UTF-8";
    Pty term(MORVIKA_UPDATER_BIN, {}, env);
    ASSERT_TRUE(term.wait_for("앞으로 자동으로 받을까요? (Y/n) ")) << term.screen();
    term.type("네\n");
    EXPECT_EQ(term.finish(), 0) << term.screen();
    // The runner's own text follows (the exit status and what systemctl said).
    EXPECT_THAT(term.screen(), StartsWith(head + "자동 업데이트 설정을 바꾸지 못했습니다: "
                                                 "systemctl --user daemon-reload: "));
    EXPECT_THAT(term.screen(), EndsWith("\n"));
    EXPECT_EQ(stage.ext_version(), "1.1.0");
    EXPECT_FALSE(units_exist(stage));
    EXPECT_THAT(read_text(stage.ext() / "morvika-updater.json"),
                HasSubstr("\"autoUpdate\": false"));
    EXPECT_THAT(stage.log(), Not(HasSubstr("자동 업데이트 켬")));
  }

  // With a service manager that accepts the units, the switch succeeds.
  {
    SCOPED_TRACE("service manager");
    stage.install("1.0.0");
    stage.fake_systemctl();
    auto env = stage.env();
    env.erase("MORVIKA_UPDATER_LANG");
    env["LANG"] = "ko_KR.UTF-8";
    Pty term(MORVIKA_UPDATER_BIN, {}, env);
    ASSERT_TRUE(term.wait_for("앞으로 자동으로 받을까요? (Y/n) ")) << term.screen();
    term.type("네\n");
    EXPECT_EQ(term.finish(), 0) << term.screen();
    EXPECT_EQ(term.screen(),
              head + "자동 업데이트를 켰습니다. 로그인할 때와 6시간마다 확인합니다.\n");
    EXPECT_EQ(stage.systemctl_calls(),
              "--user daemon-reload\n--user enable --now morvika-updater.timer\n");
    EXPECT_TRUE(fs::exists(stage.unit_dir() / "morvika-updater.timer"));
    EXPECT_TRUE(fs::exists(stage.data_dir() / "morvika-updater"));
    EXPECT_THAT(read_text(stage.ext() / "morvika-updater.json"), HasSubstr("\"autoUpdate\": true"));
    EXPECT_THAT(stage.log(), HasSubstr(" 자동 업데이트 켬\n"));
  }
}

TEST(Console, WithAutomaticUpdatesOnAsksToTurnThemOff) {
  Stage stage;
  stage.fake_systemctl();
  ASSERT_EQ(stage.updater({"--auto", "on"}).code, 0) << stage.systemctl_calls();
  ASSERT_TRUE(fs::exists(stage.data_dir() / "morvika-updater"));
  stage.publish("1.1.0");
  stage.serve();

  Pty term(MORVIKA_UPDATER_BIN, {}, stage.env());
  ASSERT_TRUE(term.wait_for(kAskAutoOff)) << term.screen();
  term.type("y\n");
  EXPECT_EQ(term.finish(), 0) << term.screen();
  EXPECT_EQ(term.screen(), kChecking + updated_line(stage.ext()) + kUpdatedTo110 + kAskAutoOff +
                               "y\nAutomatic updates are off.\n");
  EXPECT_FALSE(units_exist(stage));
  EXPECT_FALSE(fs::exists(stage.data_dir() / "morvika-updater"));
  EXPECT_THAT(stage.systemctl_calls(),
              EndsWith("--user disable --now morvika-updater.timer\n--user daemon-reload\n"));
}

TEST(Console, TakesATypedFolderWhenNoneIsFound) {
  Stage stage;
  forget_in_chrome(stage);
  const fs::path empty = stage.home() / "Downloads";
  fs::create_directories(empty);
  stage.publish("1.1.0");
  stage.serve();

  Pty term(MORVIKA_UPDATER_BIN, {}, stage.env());
  ASSERT_TRUE(term.wait_for(kPickLine)) << term.screen();
  // A folder without the extension is refused and the question comes again.
  term.type("'" + empty.string() + "'\n");
  ASSERT_TRUE(term.wait_for(kPickLine)) << term.screen();
  // As a file manager pastes a path: in double quotes.
  term.type("\"" + stage.ext().string() + "\"\n");
  ASSERT_TRUE(term.wait_for(kAskAutoOn)) << term.screen();
  term.type("n\n");
  EXPECT_EQ(term.finish(), 0) << term.screen();

  EXPECT_EQ(term.screen(),
            kChecking + kNotFound + kPickLine + "'" + empty.string() + "'\n" +
                fmt::format("There is no Morvika extension in the folder you chose ({}). Choose "
                            "the morvika-extension folder that has manifest.json in it.\n",
                            empty.string()) +
                kNotFound + kPickLine + "\"" + stage.ext().string() + "\"\n" +
                updated_line(stage.ext()) + kUpdatedTo110 + kAskAutoOn + "n\n");
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  EXPECT_FALSE(units_exist(stage));
  // The picked folder is remembered for later runs.
  EXPECT_THAT(read_text(stage.data_dir() / "targets.json"),
              HasSubstr(fmt::format("\"{}\"", stage.ext().string())));
}

// The stage's Chrome profile as the browser writes it while the extension's worker runs at
// version v.
void show_worker(const Stage& s, const std::string& v) {
  write_text(s.config_home() / "google-chrome" / "Default" / "Preferences",
             fmt::format(R"({{"extensions":{{"settings":{{"{}":{{"path":"{}","location":4,)"
                         R"("service_worker_registration_info":{{"version":"{}"}}}}}}}}}})",
                         settings::kExtensionID, s.ext().string(), v));
}

const std::string kWaiting = "Update done. Waiting for the browser to start 1.1.0 (at most ";

// After an update by hand the run waits for the browser to take up the new version: the
// screen says so while it waits, and the summary says one thing about the reload.
TEST(Console, SaysWhatItWaitsForThenWhatTheBrowserDid) {
  Stage stage;
  show_worker(stage, "1.0.0");
  stage.publish("1.1.0");
  stage.serve();
  Pty term(MORVIKA_UPDATER_BIN, {}, stage.env());
  ASSERT_TRUE(term.wait_for(kChecking + kWaiting + "30 s)…")) << term.screen();
  // The count goes down while the browser shows nothing new.
  ASSERT_TRUE(term.wait_for(kWaiting + "28 s)…")) << term.screen();
  show_worker(stage, "1.1.0");
  ASSERT_TRUE(term.wait_for(kAskAutoOn)) << term.screen();
  term.type("n\n");
  EXPECT_EQ(term.finish(), 0) << term.screen();
  EXPECT_THAT(term.screen(),
              EndsWith("\nUpdated Morvika in 1 Chrome profile(s) to v1.1.0; the browser is "
                       "running it now.\n" +
                       kAskAutoOn + "n\n"));
  EXPECT_THAT(term.screen(), Not(HasSubstr("reloads")));
  EXPECT_EQ(stage.ext_version(), "1.1.0");

  // Output that is not a terminal gets the waiting line once; with nothing seen, the
  // summary says the extension reloads, and only that.
  stage.install("1.0.0");
  show_worker(stage, "1.0.0");
  const Exit e = stage.updater({});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_THAT(e.out, HasSubstr(kChecking + kWaiting + "30 s)…\n" + updated_line(stage.ext()) +
                               kUpdatedTo110));
  EXPECT_EQ(e.out.find(kWaiting), e.out.rfind(kWaiting)) << e.out;
  EXPECT_THAT(e.out, Not(HasSubstr("\r")));
  EXPECT_THAT(e.out, Not(HasSubstr("running")));
}

// Ctrl-C while the run waits for the browser: the update is complete and recorded, nothing
// alarming is said, and the next run takes up the judgement.
TEST(Console, InterruptedWhileWaitingForTheBrowser) {
  Stage stage;
  show_worker(stage, "1.0.0");
  stage.publish("1.1.0");
  stage.serve();
  Pty term(MORVIKA_UPDATER_BIN, {}, stage.env());
  ASSERT_TRUE(term.wait_for(kWaiting)) << term.screen();
  term.type("\x03");
  EXPECT_EQ(term.finish(), -1) << term.screen();  // ended by the signal
  const std::string& shown = term.screen();
  EXPECT_THAT(shown.substr(shown.rfind("…") + std::string("…").size()),
              ::testing::MatchesRegex("(\\^C)?\\s*"))
      << shown;
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  EXPECT_THAT(stage.log(), HasSubstr("manual code=0 latest=1.1.0 | " + stage.ext().string() +
                                     ": update 1.0.0→1.1.0\n"));
  EXPECT_THAT(read_text(stage.data_dir() / "installs.json"), HasSubstr("\"to\": \"1.1.0\""));

  // The lock went with the process; the browser refuses the version, and once the install
  // has settled a run puts the previous version back.
  write_text(stage.config_home() / "google-chrome" / "Default" / "Preferences",
             fmt::format(R"({{"extensions":{{"settings":{{"{}":{{"path":"{}","location":4,)"
                         R"("disable_reasons":[4]}}}}}}}})",
                         settings::kExtensionID, stage.ext().string()));
  Exit e = stage.updater({"--background"});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(stage.ext_version(), "1.1.0") << "not yet believed";
  std::this_thread::sleep_for(std::chrono::seconds(30));
  e = stage.updater({"--background"});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(stage.ext_version(), "1.0.0");
  EXPECT_THAT(stage.log(), HasSubstr("background restored " + stage.ext().string()));
}

TEST(Console, EndOfInputAtEveryPromptEndsTheRun) {
  struct Case {
    const char* name;
    std::function<void(Stage&)> arrange;
    std::vector<std::string> prompts;  // answered with end of input, in order
    int code;
    std::string last;      // how the screen ends
    std::string log;       // the run's log line
    bool auto_on = false;  // automatic updates are on before and after
    bool unprivileged = false;
  };
  const std::string kNotFoundPicked =
      "No Morvika extension folder was chosen, so nothing was changed. Check its location under "
      "Details for Morvika in chrome://extensions, then open the updater again. Running it again "
      "as it is will not help.\n";
  const std::string kBlockedGiveUp =
      "Morvika Updater couldn't find Morvika because your Mac didn't allow access. Open it again "
      "and click Allow when asked, or choose the folder yourself. It is remembered after that. "
      "Running it again as it is will not help.\n";
  const Case cases[] = {
      {"no folder found",
       [](Stage& s) { forget_in_chrome(s); },
       {kPickLine},
       3,
       kPickLine + kNotFoundPicked,
       "manual code=3 확장 폴더 없음\n"},
      {"update, automatic updates off",
       [](Stage&) {},
       {kAskAutoOn},
       0,
       kUpdatedTo110 + kAskAutoOn,
       "manual code=0 latest=1.1.0 | "},
      {"update, automatic updates on",
       [](Stage& s) { write_text(s.unit_dir() / "morvika-updater.timer", "[Timer]\n"); },
       {kAskAutoOff},
       0,
       kUpdatedTo110 + kAskAutoOff,
       "manual code=0 latest=1.1.0 | ",
       true},
      // The browser's data may not be read: the run asks whether to search again, then for a
      // typed folder.
      {"browser data refused",
       [](Stage& s) { ::chmod((s.config_home() / "google-chrome").c_str(), 0); },
       {kAskBlockedLine, kPickLine},
       5,
       kPickLine + kBlockedGiveUp,
       "manual code=5 확장 폴더를 읽을 권한 없음(맥 허용 전)\n",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    stage.publish("1.1.0");
    stage.serve();
    c.arrange(stage);
    auto env = stage.env();
    if (c.unprivileged) {
      // Somewhere the unprivileged user may keep its data.
      const fs::path data = stage.root() / "data";
      fs::create_directories(data);
      fs::permissions(data, fs::perms::all);
      env["XDG_DATA_HOME"] = data.string();
    }
    Pty term(MORVIKA_UPDATER_BIN, {}, env, {.unprivileged = c.unprivileged});
    for (const std::string& prompt : c.prompts) {
      ASSERT_TRUE(term.wait_for(prompt)) << term.screen();
      term.eof();
    }
    EXPECT_EQ(term.finish(std::chrono::seconds(30)), c.code) << term.screen();
    ::chmod((stage.config_home() / "google-chrome").c_str(), 0755);  // for the clean-up
    EXPECT_THAT(term.screen(), EndsWith(c.last));
    const fs::path data_dir = fs::path(env["XDG_DATA_HOME"]) / "morvika" / "updater";
    EXPECT_THAT(read_text(data_dir / "update.log"), HasSubstr(c.log));
    EXPECT_FALSE(fs::exists(data_dir / "morvika-updater"));
    EXPECT_EQ(fs::exists(stage.unit_dir() / "morvika-updater.timer"), c.auto_on);
  }
}

}  // namespace
}  // namespace morvika::e2e
