// Two runs of the built updater against one data directory: the run lock keeps the second
// out while the first is busy, and a lock left by a killed run does not block the next one.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::read_text;

// The messages of a run log, without their time stamps.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

class RunLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // A release whose archive nginx sends at 64 KiB a second: about seven seconds for it,
    // during which the first run holds the lock.
    testing::ZipBuilder zip;
    zip.folder("morvika-extension/")
        .file("morvika-extension/manifest.json", testing::extension_manifest("1.1.0"))
        .noise("morvika-extension/assets/blob.bin", 448 * 1024);
    stage_.publish_zip("1.1.0", zip.bytes());
    stage_.serve("    location ~ \\.zip$ { limit_rate 64k; }\n");
  }

  // Starts an update run that will sit in the slow download, and waits until it holds the
  // lock.
  std::unique_ptr<Running> start_slow_run() {
    fs::create_directories(stage_.root() / "first-run");
    auto first = std::make_unique<Running>(MORVIKA_UPDATER_BIN, std::vector<std::string>{},
                                           stage_.env(), stage_.root() / "first-run");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(lock_file()) && first->alive() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return first;
  }

  fs::path lock_file() const { return stage_.data_dir() / "updater.lock"; }

  Stage stage_;
};

TEST_F(RunLock, ASecondRunWhileTheFirstHoldsTheLockEndsWithSeven) {
  auto first = start_slow_run();
  ASSERT_TRUE(fs::exists(lock_file())) << first->finish().out << stage_.log();
  EXPECT_THAT(read_text(lock_file()), MatchesRegex(fmt::format("{} [0-9]+\n", first->pid())));

  // A run by hand and a scheduled run both meet the lock.
  const Exit manual = stage_.updater({});
  EXPECT_EQ(manual.code, 7) << manual.out << manual.err;
  EXPECT_EQ(manual.out, "Checking for Morvika updates…\nAn update is already running.\n");
  const Exit background = stage_.updater({"--background"});
  EXPECT_EQ(background.code, 7) << background.out << background.err;
  EXPECT_EQ(background.out, "");
  // Both were turned away while the first was still at work.
  EXPECT_TRUE(first->alive());
  EXPECT_EQ(stage_.ext_version(), "1.0.0");

  const Exit done = first->finish();
  EXPECT_EQ(done.code, 0) << done.out << done.err << stage_.log();
  EXPECT_EQ(stage_.ext_version(), "1.1.0");
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_THAT(messages(stage_.log()),
              ElementsAre("manual code=7 locked", "background code=7 locked",
                          fmt::format("manual code=0 latest=1.1.0 | {}: update 1.0.0→1.1.0",
                                      stage_.ext().string())));
}

TEST_F(RunLock, ALockLeftByAKilledRunDoesNotBlockTheNext) {
  auto first = start_slow_run();
  ASSERT_TRUE(fs::exists(lock_file())) << first->finish().out << stage_.log();
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  EXPECT_EQ(first->finish().code, -1);
  ASSERT_TRUE(fs::exists(lock_file()));

  stage_.serve();  // at full speed now
  const Exit next = stage_.updater({});
  EXPECT_EQ(next.code, 0) << next.out << next.err << stage_.log();
  EXPECT_EQ(stage_.ext_version(), "1.1.0");
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_THAT(stage_.log(), HasSubstr(" manual code=0 latest=1.1.0 | "));
}

TEST_F(RunLock, TwentyRunsAtOnceUpdateOnceAndLeaveWholeFiles) {
  std::vector<std::unique_ptr<Running>> runs;
  for (int i = 0; i < 20; ++i) {
    const fs::path scratch = stage_.root() / fmt::format("run-{}", i);
    fs::create_directories(scratch);
    runs.push_back(std::make_unique<Running>(MORVIKA_UPDATER_BIN, std::vector<std::string>{},
                                             stage_.env(), scratch));
  }
  std::vector<int> codes;
  for (auto& r : runs)
    codes.push_back(r->finish().code);
  std::sort(codes.begin(), codes.end());
  std::vector<int> want(20, 7);
  want[0] = 0;
  EXPECT_EQ(codes, want) << stage_.log();
  EXPECT_EQ(stage_.ext_version(), "1.1.0");

  // Every file all of them wrote is whole, and nothing temporary or locked is left.
  EXPECT_EQ(read_text(stage_.data_dir() / "targets.json"),
            fmt::format("{{\n  \"schema\": 1,\n  \"dirs\": [\n    \"{}\"\n  ]\n}}\n",
                        stage_.ext().string()));
  EXPECT_THAT(
      testing::names_in(stage_.data_dir()),
      ElementsAre("backup", "installs.json", "journal", "seen.json", "targets.json", "update.log"));
  EXPECT_THAT(testing::names_in(stage_.ext()),
              ::testing::Not(::testing::Contains(::testing::EndsWith(".tmp"))));
  EXPECT_THAT(read_text(stage_.ext() / "morvika-updater.json"),
              HasSubstr("\"lastResult\": \"updated\""));
  // Lines of turned-away runs may replace each other (the later whole log wins), but each
  // line stands whole.
  const auto lines = messages(stage_.log());
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_THAT(
        line, ::testing::AnyOf("manual code=7 locked", HasSubstr("manual code=0 latest=1.1.0 | ")));
  }
}

TEST_F(RunLock, ALockPathThatIsAFolderIsAWriteFailure) {
  // No run can clear it, so waiting would not help: a write failure (4), not a busy lock (7).
  fs::create_directories(lock_file());
  const Exit r = stage_.updater({"--background"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_THAT(
      messages(stage_.log()),
      ElementsAre(fmt::format("background code=4 open {}: is a directory", lock_file().string())));
  EXPECT_EQ(stage_.ext_version(), "1.0.0");
}

}  // namespace
}  // namespace morvika::e2e
