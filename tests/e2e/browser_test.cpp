// The sample extension in a real, headless Chromium: the updater finds its folders through
// the profile files the browser itself wrote, updates them, and the running extension reloads
// itself; a rollback brings the old version back into the browser the same way.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tests/e2e/chromium.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_text;
using testing::write_text;
using Clock = std::chrono::steady_clock;

const fs::path kSample = MORVIKA_SOURCE_DIR "/examples/morvika-extension";
const std::string kID(settings::kExtensionID);

std::string version_in(const fs::path& file) {
  return text_at(read_text(file), {"version"});
}

// Sets the "version" of a JSON file of the sample.
void set_version(const fs::path& file, const std::string& v) {
  std::string text = read_text(file);
  const std::string from = fmt::format(R"("version": "{}")", version_in(file));
  text.replace(text.find(from), from.size(), fmt::format(R"("version": "{}")", v));
  write_text(file, text);
}

// The sample extension at version v in folder.
void put_sample(const fs::path& folder, const std::string& v) {
  fs::remove_all(folder);
  fs::create_directories(folder.parent_path());
  fs::copy(kSample, folder, fs::copy_options::recursive);
  set_version(folder / "manifest.json", v);
  set_version(folder / "sw-build.json", v);
}

// What a browser needs of the temporary home; its temporary files go there too.
std::map<std::string, std::string> browser_env(const Stage& stage) {
  return {{"PATH", "/usr/bin:/bin"},
          {"TMPDIR", stage.root().string()},
          {"HOME", stage.home().string()},
          {"XDG_CONFIG_HOME", stage.config_home().string()},
          {"XDG_DATA_HOME", stage.data_home().string()},
          {"XDG_CACHE_HOME", (stage.home() / ".cache").string()}};
}

// Waits until the profile's preference files name folder (the browser writes them a few
// seconds after a change).
bool recorded(const fs::path& profile, const fs::path& folder, Clock::time_point until) {
  const std::string quoted = fmt::format("\"{}\"", folder.string());
  do {
    for (const char* name : {"Secure Preferences", "Preferences"}) {
      if (read_text(profile / name).find(quoted) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(250ms);
  } while (Clock::now() < until);
  return false;
}

TEST(Browser, RunningExtensionFollowsUpdateAndRollbackInTwoProfiles) {
  if (chromium_binary().empty()) GTEST_SKIP() << "Chromium is not installed (scripts/setup.sh)";
  Stage stage;
  fs::remove_all(stage.config_home() / "google-chrome");        // only what Chromium writes counts
  const fs::path user_data = stage.config_home() / "chromium";  // Chromium's own place
  const fs::path first = stage.ext();
  const fs::path second = stage.home() / "Downloads" / "morvika-extension";
  put_sample(first, "1.0.0");
  put_sample(second, "1.0.0");

  const fs::path made = stage.root() / "made" / "morvika-extension";
  put_sample(made, "1.1.0");
  const Exit pack = run(MORVIKA_RELEASE_BIN,
                        {"pack-ext", made.string(), "--out", (stage.root() / "made.zip").string()},
                        {{"PATH", "/usr/bin:/bin"}}, stage.root() / "made");
  ASSERT_EQ(pack.code, 0) << pack.err;
  stage.publish_zip("1.1.0", read_text(stage.root() / "made.zip"));
  stage.serve();

  // A second profile of the same user data folder loads the other copy. One browser runs
  // on a user data folder at a time, so this one closes (writing its profile) first; the
  // extension does not run there during the update, so it can do without developer mode.
  {
    Chromium other(user_data, "Profile 1", browser_env(stage), stage.root() / "chromium-p1.log");
    ASSERT_EQ(other.load_unpacked(second.string()), kID);
    other.close();
  }
  ASSERT_TRUE(recorded(user_data / "Profile 1", second, Clock::now()));

  Chromium browser(user_data, "Default", browser_env(stage), stage.root() / "chromium.log");
  browser.enable_developer_mode();
  ASSERT_EQ(browser.load_unpacked(first.string()), kID);
  const auto loaded = Clock::now();
  ASSERT_TRUE(browser.wait_for_version(kID, "1.0.0", 20s));

  // A folder whose manifest names another version than "sw-build.json" is half written:
  // the extension must not reload into it.
  set_version(first / "manifest.json", "1.2.0");
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(browser.worker_version(kID), "1.0.0");
  set_version(first / "manifest.json", "1.0.0");

  // Nothing else touches the extension until its worker has been idle longer than the ~30 s
  // after which the browser stops an idle worker: an update that lands then must still be
  // noticed.
  ASSERT_TRUE(recorded(user_data / "Default", first, loaded + 30s));
  std::this_thread::sleep_until(loaded + 35s);

  Exit e = stage.updater({});
  ASSERT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_THAT(e.out, HasSubstr(first.string()));
  EXPECT_THAT(e.out, HasSubstr(second.string()));
  EXPECT_EQ(version_in(first / "manifest.json"), "1.1.0");
  EXPECT_EQ(version_in(second / "manifest.json"), "1.1.0");
  const auto updated = browser.wait_for_version(kID, "1.1.0", 20s);
  ASSERT_TRUE(updated) << "the extension's workers report [" << browser.worker_version(kID) << "]";

  e = stage.updater({"--rollback"});
  ASSERT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(version_in(first / "manifest.json"), "1.0.0");
  EXPECT_EQ(version_in(second / "manifest.json"), "1.0.0");
  const auto rolled_back = browser.wait_for_version(kID, "1.0.0", 20s);
  ASSERT_TRUE(rolled_back) << "the extension's workers report [" << browser.worker_version(kID)
                           << "]";
  fmt::print("reload after the update {}, after the rollback {}\n", *updated, *rolled_back);

  browser.close();
  EXPECT_FALSE(browser.running());
}

}  // namespace
}  // namespace morvika::e2e
