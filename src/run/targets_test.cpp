#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "run/run.hpp"
#include "run/test_fakes.hpp"
#include "state/state.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/world.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::run {
namespace {

using ::testing::ElementsAre;
namespace t = morvika::testing;

class FindTest : public ::testing::Test {
 protected:
  t::TempDir tmp;
  std::string home = tmp.sub("home");
  t::FakeWorld fake;
  int sleeps = 0;
  int settings_opened = 0;
  std::function<void()> on_sleep = [] {};

  Deps deps(std::string goos = "linux") {
    Deps d;
    d.world = fake.world(std::move(goos), home);
    d.world.now = [] { return base::Clock::now(); };
    d.Lang = "en";
    d.world.sleep = [this](Duration) {
      ++sleeps;
      on_sleep();
    };
    d.OpenSettings = [this] { ++settings_opened; };
    return d;
  }
  std::string ext(const std::string& rel, const std::string& version = "1.0.0") {
    t::make_extension_folder(tmp.path() / rel, version);
    return tmp.sub(rel);
  }
  // A Chrome profile on Linux that loaded the extension from dir.
  void chrome_loaded(const std::string& profile, const std::string& dir) {
    t::write_text(home + "/.config/google-chrome/" + profile + "/Preferences",
                  R"({"extensions":{"settings":{")" + std::string(settings::kExtensionID) +
                      R"(":{"path":")" + dir + R"(","state":1}}}})");
  }
  // Hands the home over to the user the unprivileged child runs as.
  void give_home_away() {
    if (::geteuid() != 0) return;
    ::chown(home.c_str(), 65534, 65534);
    for (const auto& p : std::filesystem::recursive_directory_iterator(home))
      ::chown(p.path().c_str(), 65534, 65534);
  }
};

TEST_F(FindTest, DirIsReturnedUncheckedWithoutLookingElsewhere) {
  const std::string a = ext("a");
  chrome_loaded("Default", a);
  state::WriteKnown(tmp.sub("data"), {a}).value();
  Args args;
  args.Dir = tmp.sub("missing");
  found f = find(deps(), args, tmp.sub("data"));
  EXPECT_THAT(f.dirs, ElementsAre(tmp.sub("missing")));
  EXPECT_FALSE(f.blocked());
}

TEST_F(FindTest, RememberedFirstThenScanWithoutDuplicates) {
  const std::string a = ext("a");
  const std::string b = ext("b");
  chrome_loaded("Default", a);
  chrome_loaded("Profile 1", b);
  state::WriteKnown(tmp.sub("data"), {a}).value();
  Deps d = deps();
  EXPECT_THAT(find(d, Args{}, tmp.sub("data")).dirs, ElementsAre(a, b));
  Args background;
  background.Background = true;
  EXPECT_THAT(find(d, background, tmp.sub("data")).dirs, ElementsAre(a));
  // On macOS remembered folders are trusted as they are.
  EXPECT_THAT(find(deps("darwin"), Args{}, tmp.sub("data")).dirs, ElementsAre(a));
}

TEST_F(FindTest, KnownDropsVanishedAndForeignFoldersButKeepsRefusedOnes) {
  const std::string a = ext("a");
  const std::string locked = ext("locked/ext");
  const std::string foreign = tmp.sub("foreign");
  t::write_text(foreign + "/manifest.json", R"({"version":"9"})");
  const std::string data = home + "/data";
  // A path the system refuses as too long ("File name too long") is as good as gone.
  const std::string too_long = tmp.sub(std::string(300, 'x') + "/ext");
  state::WriteKnown(data, {a, tmp.sub("gone"), foreign, too_long, locked}).value();
  give_home_away();
  ::chmod(tmp.sub("locked").c_str(), 0);
  const std::string out = t::as_unprivileged([&] {
    std::string s;
    for (const auto& dir : known(deps(), data))
      s += dir + ";";
    return s;
  });
  ::chmod(tmp.sub("locked").c_str(), 0755);
  EXPECT_EQ(out, a + ";" + locked + ";");
  EXPECT_EQ(state::ReadKnown(data), (std::vector<std::string>{a, locked}));
}

TEST_F(FindTest, RememberAddsNewExtensionFoldersCleaned) {
  const std::string a = ext("a");
  const std::string b = ext("b");
  const std::string data = tmp.sub("data");
  state::WriteKnown(data, {b + "/"}).value();  // stored entries stay as written
  remember(deps(), data, {a + "/./", b, tmp.sub("missing"), a});
  EXPECT_EQ(state::ReadKnown(data), (std::vector<std::string>{b + "/", a}));
}

TEST_F(FindTest, RememberStoresRelativeFoldersAbsolute) {
  const std::string a = ext("rel/a");
  const std::string data = tmp.sub("data");
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  remember(deps(), data, {"./rel/a", "rel/../rel/a/"});
  std::filesystem::current_path(was);
  EXPECT_EQ(state::ReadKnown(data), (std::vector<std::string>{a}));
}

TEST_F(FindTest, MacUsualFolderWinsOverTheBrowsers) {
  const std::string dl = ext("home/Downloads/morvika-extension");
  const std::string other = ext("other");
  t::write_text(home + "/Library/Application Support/Google/Chrome/Default/Preferences",
                R"({"extensions":{"settings":{")" + std::string(settings::kExtensionID) +
                    R"(":{"path":")" + other + R"("}}}})");
  EXPECT_THAT(find(deps("darwin"), Args{}, tmp.sub("data")).dirs, ElementsAre(dl));
  // The same profile is scanned once the usual folders hold nothing.
  std::filesystem::remove_all(dl);
  EXPECT_THAT(find(deps("darwin"), Args{}, tmp.sub("data")).dirs, ElementsAre(other));
}

TEST_F(FindTest, MacFirstRefusedUsualFolderBlocksTheSearch) {
  ext("home/Downloads/morvika-extension");
  std::filesystem::create_directories(home + "/Morvika");
  give_home_away();
  ::chmod((home + "/Morvika").c_str(), 0);
  const std::string out = t::as_unprivileged([&] {
    found f = find(deps("darwin"), Args{}, tmp.sub("data"));
    return std::to_string(f.dirs.size()) + " " + std::to_string(f.folderBlocked) +
           std::to_string(f.appDataBlocked);
  });
  EXPECT_EQ(out, "0 10");
}

TEST_F(FindTest, WaitFolderStopsAsSoonAsAccessIsGranted) {
  const std::string dl = ext("home/Downloads/morvika-extension");
  give_home_away();
  const std::string downloads = home + "/Downloads";
  ::chmod(downloads.c_str(), 0);
  on_sleep = [&] {
    if (sleeps == 3) ::chmod(downloads.c_str(), 0755);
  };
  const std::string out = t::as_unprivileged([&] {
    RecordingUI ui;
    found f = waitFolder(deps("darwin"), Args{}, tmp.sub("data"), ui);
    std::string s = std::to_string(sleeps) + " " + ui.calls.at(0);
    for (const auto& d : f.dirs)
      s += " " + d;
    return s;
  });
  ::chmod(downloads.c_str(), 0755);
  EXPECT_EQ(out, "3 Waiting " + dl);

  // Still refused after 20 searches: the last result comes back.
  ::chmod(downloads.c_str(), 0);
  on_sleep = [] {};
  const std::string out2 = t::as_unprivileged([&] {
    RecordingUI ui;
    found f = waitFolder(deps("darwin"), Args{}, tmp.sub("data"), ui);
    return std::to_string(sleeps) + " " + std::to_string(f.folderBlocked);
  });
  ::chmod(downloads.c_str(), 0755);
  EXPECT_EQ(out2, "20 1");
}

TEST_F(FindTest, AskBlockedOpensSettingsWithoutSearchingAndStopsAfterFive) {
  RecordingUI ui;
  ui.asks.assign(6, ui::Action::ActionSettings);
  found blocked{{}, false, true};
  found f = askBlocked(deps(), Args{}, tmp.sub("data"), ui, blocked);
  EXPECT_EQ(settings_opened, 5);
  EXPECT_EQ(ui.calls, std::vector<std::string>(5, "AskBlocked(1)"));
  EXPECT_TRUE(f.appDataBlocked);

  // Retry searches again; a search that finds a folder ends the questions.
  const std::string a = ext("a");
  chrome_loaded("Default", a);
  RecordingUI ui2;
  ui2.asks = {ui::Action::ActionRetry};
  f = askBlocked(deps(), Args{}, tmp.sub("data"), ui2, found{{}, true, false});
  EXPECT_THAT(ui2.calls, ElementsAre("AskBlocked(0)"));
  EXPECT_THAT(f.dirs, ElementsAre(a));
}

TEST_F(FindTest, PickAcceptsTheFolderOrItsParentPreferringMorvikaExtension) {
  const std::string first = ext("dl/aaa");
  const std::string wanted = ext("dl/morvika-extension");
  (void)first;
  RecordingUI ui;
  ui.picks = {{tmp.sub("dl"), true}};
  EXPECT_EQ(pick(deps(), ui), wanted);
  ui.picks = {{wanted, true}};
  EXPECT_EQ(pick(deps(), ui), wanted);

  RecordingUI wrong;
  wrong.picks = {{tmp.sub("x"), true}, {tmp.sub("y"), true}, {tmp.sub("z"), true}, {wanted, true}};
  EXPECT_EQ(pick(deps(), wrong), "");
  EXPECT_THAT(wrong.calls,
              ElementsAre("PickDir", "Message:" + ui::T("en", "pickNotMorvika", tmp.sub("x")),
                          "PickDir", "Message:" + ui::T("en", "pickNotMorvika", tmp.sub("y")),
                          "PickDir", "Message:" + ui::T("en", "pickNotMorvika", tmp.sub("z"))));
}

TEST_F(FindTest, PickLooksOnlyOneLevelDownAndNotThroughLinks) {
  ext("deep/a/b/morvika-extension");
  const std::string real = ext("real");
  std::filesystem::create_directories(tmp.sub("links"));
  std::filesystem::create_directory_symlink(real, tmp.sub("links/morvika-extension"));
  EXPECT_EQ(morvikaIn(tmp.sub("deep")), "");
  EXPECT_EQ(morvikaIn(tmp.sub("links")), "");
  EXPECT_EQ(morvikaIn(tmp.sub("nowhere")), "");
}

}  // namespace
}  // namespace morvika::run
