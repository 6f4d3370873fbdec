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

#include "base/sha256.hpp"
#include "build_settings.hpp"
#include "discover/loads.hpp"
#include "tests/e2e/chromium.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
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
  ASSERT_EQ(browser.install_unpacked(first.string()), kID);
  const auto loaded = Clock::now();
  ASSERT_TRUE(browser.wait_for_version(kID, "1.0.0", 20s));

  // A folder whose manifest names another version than "sw-build.json" is half written:
  // the extension must not reload into it.
  set_version(first / "manifest.json", "1.2.0");
  std::this_thread::sleep_for(7s);
  // (A worker stopping after the install's reload may still be listed beside the new one.)
  EXPECT_THAT(browser.worker_versions(kID), ::testing::Each(std::string("1.0.0")));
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

// A release archive of the files in folder, under "morvika-extension/".
std::string zip_of(const fs::path& folder) {
  testing::ZipBuilder z;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    z.file("morvika-extension/" + fs::relative(e.path(), folder).string(), read_text(e.path()));
  }
  return z.bytes();
}

// Waits until the browser's profile shows want for the version in folder (the browser
// writes its profile within about ten seconds of a change, not always all at once); gives
// what it shows last.
discover::Verdict verdict(const fs::path& user_data, const fs::path& folder,
                          const std::string& version, discover::Verdict want,
                          Clock::time_point until) {
  discover::Verdict v = discover::Verdict::Pending;
  do {
    v = discover::Judge(discover::ReadProfiles({{"Chromium", user_data.string()}}, "linux"), kID,
                        folder.string(), version, "linux");
    if (v == want) return v;
    std::this_thread::sleep_for(250ms);
  } while (Clock::now() < until);
  return v;
}

// The extension's entry in the profile's "Preferences", for messages.
std::string entry_in(const fs::path& profile) {
  const std::string prefs = read_text(profile / "Preferences");
  const auto at = prefs.find("\"" + kID + "\"");
  return at == std::string::npos ? "(none)" : prefs.substr(at, 600);
}

// The sample extension installed as a person installs it, and releases that the browser
// refuses or cannot run: the updater never writes the first kind, and puts the second back.
TEST(Browser, AReleaseTheBrowserCannotRunIsRefusedOrPutBack) {
  if (chromium_binary().empty()) GTEST_SKIP() << "Chromium is not installed (scripts/setup.sh)";
  Stage stage;
  fs::remove_all(stage.config_home() / "google-chrome");
  const fs::path user_data = stage.config_home() / "chromium";
  const fs::path folder = stage.ext();
  put_sample(folder, "1.0.0");
  stage.serve();

  auto browser = std::make_unique<Chromium>(user_data, "Default", browser_env(stage),
                                            stage.root() / "chromium.log");
  browser->enable_developer_mode();
  ASSERT_EQ(browser->install_unpacked(folder.string()), kID);
  ASSERT_TRUE(browser->wait_for_version(kID, "1.0.0", 20s));
  ASSERT_TRUE(recorded(user_data / "Default", folder, Clock::now() + 20s));

  // 1. manifest_version 2: the browser would switch the extension off. Published by hand
  // (the release tool refuses it), it is refused by the updater before any folder changes.
  {
    const fs::path made = stage.root() / "made-mv2" / "morvika-extension";
    put_sample(made, "1.1.0");
    std::string m = read_text(made / "manifest.json");
    m.replace(m.find("\"manifest_version\": 3"), 21, "\"manifest_version\": 2");
    write_text(made / "manifest.json", m);
    const std::string zip = zip_of(made);
    write_text(stage.site() / "downloads" / "mv2.zip", zip);
    const std::string doc = fmt::format(
        R"({{"version":"1.1.0","file":"/downloads/mv2.zip","sha256":"{}","size":{},"releasedAt":"2026-03-01T08:15:30Z"}})",
        base::sha256_hex(zip), zip.size());
    write_text(stage.site() / "downloads" / "latest.json", doc);
    write_text(stage.site() / "downloads" / "latest.json.sig",
               testing::TestKey::fixture().sign_base64(doc));
    const Exit e = stage.updater({});
    EXPECT_EQ(e.code, 2) << e.out << e.err;
    EXPECT_EQ(version_in(folder / "manifest.json"), "1.0.0");
    EXPECT_THAT(read_text(stage.data_dir() / "update.log"), HasSubstr("(규칙 manifest_version)"));
    std::this_thread::sleep_for(4s);  // longer than the worker's look at its folder
    // (A worker stopping after the install's reload may still be listed beside the new one.)
    EXPECT_THAT(browser->worker_versions(kID), ::testing::Each(std::string("1.0.0")));

    // What a trial load of a staged release in a throwaway profile costs.
    const auto start = Clock::now();
    put_sample(made, "1.1.0");
    Chromium trial(stage.root() / "trial", "Default", browser_env(stage),
                   stage.root() / "trial.log");
    const std::string id = trial.load_unpacked(made.string());
    const bool ran = trial.wait_for_version(id, "1.1.0", 20s).has_value();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    trial.close();
    EXPECT_TRUE(ran);
    fmt::print("trial load of a release in a throwaway profile: {} ms\n", took.count());
  }

  // 2. A worker that throws at top level passes every static rule. A scheduled run installs
  // it, the extension reloads into it and no code runs; the next run notices and puts 1.0.0
  // back, and a browser restart runs it again.
  {
    const fs::path made = stage.root() / "made-throws" / "morvika-extension";
    put_sample(made, "1.1.0");
    write_text(made / "background.js",
               "throw new Error(\"broken at top level\");\n" + read_text(made / "background.js"));
    stage.publish_zip("1.1.0", zip_of(made));
    const auto installed = Clock::now();
    Exit e = stage.updater({"--background"});
    ASSERT_EQ(e.code, 0) << e.out << e.err;
    ASSERT_EQ(version_in(folder / "manifest.json"), "1.1.0");
    EXPECT_EQ(
        verdict(user_data, folder, "1.1.0", discover::Verdict::WorkerFailed, Clock::now() + 40s),
        discover::Verdict::WorkerFailed)
        << entry_in(user_data / "Default");
    // The profile shows the same while a new worker starts: a missing worker counts only
    // half a minute after the install.
    std::this_thread::sleep_until(installed + 31s);

    e = stage.updater({});
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_EQ(version_in(folder / "manifest.json"), "1.0.0");
    EXPECT_THAT(e.out, HasSubstr("did not start in the browser"));
    EXPECT_THAT(e.out, HasSubstr("reload button"));
    EXPECT_THAT(read_text(folder / "morvika-updater.json"), HasSubstr("\"restored\""));
    EXPECT_THAT(read_text(stage.data_dir() / "update.log"), HasSubstr("worker-failed"));

    browser->close();
    browser = std::make_unique<Chromium>(user_data, "Default", browser_env(stage),
                                         stage.root() / "chromium-2.log");
    const auto back = browser->wait_for_version(kID, "1.0.0", 30s);
    ASSERT_TRUE(back) << "after a restart the extension runs [" << browser->worker_version(kID)
                      << "]";
  }

  // 3. Files the browser refuses, written into the folder after a good update (here by hand,
  // as an updater without the check would have): the browser switches the extension off
  // ("disable_reasons" [4]), the next run puts 1.0.0 back, and the reload button runs it.
  {
    const fs::path made = stage.root() / "made-good" / "morvika-extension";
    put_sample(made, "1.2.0");
    write_text(made / "sw-build.json", R"({"version": "1.2.0-held"})");  // no reload into it
    stage.publish_zip("1.2.0", zip_of(made));
    const auto installed = Clock::now();
    Exit e = stage.updater({"--background"});
    ASSERT_EQ(e.code, 0) << e.out << e.err;
    ASSERT_EQ(version_in(folder / "manifest.json"), "1.2.0");
    std::string m = read_text(folder / "manifest.json");
    m.insert(m.find("\"background\""), R"("icons": {"16": "missing.png"},)"
                                       "\n  ");
    write_text(folder / "sw-build.json", R"({"version": "1.2.0"})");
    write_text(folder / "manifest.json", m);
    EXPECT_EQ(verdict(user_data, folder, "1.2.0", discover::Verdict::Refused, Clock::now() + 60s),
              discover::Verdict::Refused)
        << entry_in(user_data / "Default");
    // The browser passes through such records while it reloads: a refusal counts only half
    // a minute after the install.
    std::this_thread::sleep_until(installed + 31s);

    e = stage.updater({});
    EXPECT_EQ(e.code, 0) << e.out << e.err;
    EXPECT_EQ(version_in(folder / "manifest.json"), "1.0.0");
    EXPECT_THAT(read_text(stage.data_dir() / "update.log"), HasSubstr("refused-load"));
    browser->reload(kID);
    EXPECT_TRUE(browser->wait_for_version(kID, "1.0.0", 20s))
        << "after the reload button [" << browser->worker_version(kID) << "]";
  }
  browser->close();
}

// A second profile refused the extension once and was left so (its browser never opened it
// again): what it shows is older than any update, and a good release is kept.
TEST(Browser, AStaleRefusalInAnotherProfileDoesNotPutAGoodReleaseBack) {
  if (chromium_binary().empty()) GTEST_SKIP() << "Chromium is not installed (scripts/setup.sh)";
  Stage stage;
  fs::remove_all(stage.config_home() / "google-chrome");
  const fs::path user_data = stage.config_home() / "chromium";
  const fs::path folder = stage.ext();
  put_sample(folder, "1.0.0");
  stage.serve();

  // "Profile 1" runs the extension, then reloads it into files it refuses, and closes.
  {
    Chromium other(user_data, "Profile 1", browser_env(stage), stage.root() / "chromium-p1.log");
    other.enable_developer_mode();
    ASSERT_EQ(other.install_unpacked(folder.string()), kID);
    ASSERT_TRUE(other.wait_for_version(kID, "1.0.0", 20s));
    std::string m = read_text(folder / "manifest.json");
    m.insert(m.find("\"background\""), R"("icons": {"16": "missing.png"},)"
                                       "\n  ");
    write_text(folder / "manifest.json", m);
    set_version(folder / "manifest.json", "1.0.1");
    set_version(folder / "sw-build.json", "1.0.1");
    EXPECT_EQ(verdict(user_data, folder, "1.0.1", discover::Verdict::Refused, Clock::now() + 60s),
              discover::Verdict::Refused)
        << entry_in(user_data / "Profile 1");
    other.close();
  }
  const std::string stale = entry_in(user_data / "Profile 1");

  // The person goes on in "Default" with the folder mended.
  put_sample(folder, "1.0.0");
  Chromium browser(user_data, "Default", browser_env(stage), stage.root() / "chromium.log");
  browser.enable_developer_mode();
  ASSERT_EQ(browser.install_unpacked(folder.string()), kID);
  ASSERT_TRUE(browser.wait_for_version(kID, "1.0.0", 20s));
  ASSERT_TRUE(recorded(user_data / "Default", folder, Clock::now() + 20s));

  const fs::path made = stage.root() / "made" / "morvika-extension";
  put_sample(made, "1.1.0");
  stage.publish_zip("1.1.0", zip_of(made));
  const auto start = Clock::now();
  Exit e = stage.updater({});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(version_in(folder / "manifest.json"), "1.1.0");
  EXPECT_THAT(e.out, HasSubstr("the browser is running it now"));
  EXPECT_THAT(stage.log(), Not(HasSubstr("restored")));
  EXPECT_EQ(entry_in(user_data / "Profile 1"), stale) << "the other profile was not opened";
  fmt::print("a run by hand, its watch included, took {} ms\n", took.count());

  // Nor does a later run put it back.
  e = stage.updater({"--background"});
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(version_in(folder / "manifest.json"), "1.1.0");
  EXPECT_TRUE(browser.wait_for_version(kID, "1.1.0", 20s));
  browser.close();
}

// A release that drops its localisation: the files the earlier release brought leave the
// folder with it, and the browser runs the new version (an "_locales" left behind would make
// it refuse the folder: "Localization used, but default_locale wasn't specified").
TEST(Browser, AReleaseThatDropsItsLocalesLoads) {
  if (chromium_binary().empty()) GTEST_SKIP() << "Chromium is not installed (scripts/setup.sh)";
  Stage stage;
  fs::remove_all(stage.config_home() / "google-chrome");
  const fs::path user_data = stage.config_home() / "chromium";
  const fs::path folder = stage.ext();
  const auto localised = [](const fs::path& dir, const std::string& v) {
    put_sample(dir, v);
    std::string m = read_text(dir / "manifest.json");
    m.insert(m.find("\"background\""), "\"default_locale\": \"en\",\n  ");
    write_text(dir / "manifest.json", m);
    write_text(dir / "_locales/en/messages.json", R"({"title": {"message": "Morvika"}})");
  };
  localised(folder, "1.0.0");
  stage.serve();

  Chromium browser(user_data, "Default", browser_env(stage), stage.root() / "chromium.log");
  browser.enable_developer_mode();
  ASSERT_EQ(browser.install_unpacked(folder.string()), kID);
  ASSERT_TRUE(browser.wait_for_version(kID, "1.0.0", 20s));
  ASSERT_TRUE(recorded(user_data / "Default", folder, Clock::now() + 20s));

  // 1.1.0 still localised, installed by the updater, which so knows the files it wrote.
  const fs::path made = stage.root() / "made" / "morvika-extension";
  localised(made, "1.1.0");
  stage.publish_zip("1.1.0", zip_of(made));
  Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err;
  ASSERT_TRUE(browser.wait_for_version(kID, "1.1.0", 30s)) << browser.worker_version(kID);

  put_sample(made, "1.2.0");  // neither "_locales" nor "default_locale"
  stage.publish_zip("1.2.0", zip_of(made));
  e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << read_text(stage.data_dir() / "update.log");
  EXPECT_FALSE(fs::exists(folder / "_locales"));
  EXPECT_TRUE(browser.wait_for_version(kID, "1.2.0", 30s))
      << "the browser runs the release without its locales [" << browser.worker_version(kID)
      << "]\n"
      << entry_in(user_data / "Default");
  browser.close();
}

}  // namespace
}  // namespace morvika::e2e
