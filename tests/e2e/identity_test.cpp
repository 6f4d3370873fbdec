// Two makers' updaters on one computer: the project's own and one built with other names
// (kestrel-updater, the same code with the identity "Kestrel"). Each switches automatic
// updates on and off in the same home without touching the other's data folder, installed
// copy or systemd units.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;

TEST(Identity, TwoMakersUpdatersKeepTheirDataCopiesAndSchedulesApart) {
  Stage stage;
  stage.fake_systemctl();
  const auto env = stage.env();
  const fs::path ours = stage.data_home() / "morvika" / "updater";
  const fs::path theirs = stage.data_home() / "kestrel" / "updater";
  const fs::path units = stage.unit_dir();
  fs::create_directories(stage.root() / "kestrel-run");
  const auto kestrel = [&](const std::vector<std::string>& args) {
    return run(MORVIKA_OTHER_UPDATER_BIN, args, env, stage.root() / "kestrel-run");
  };

  const Exit on = stage.updater({"--auto", "on"}, env);
  ASSERT_EQ(on.code, 0) << on.out << on.err;
  const std::string our_service = read_text(units / "morvika-updater.service");

  const Exit other_on = kestrel({"--auto", "on"});
  ASSERT_EQ(other_on.code, 0) << other_on.out << other_on.err;
  EXPECT_EQ(other_on.out, "Automatic updates are on. Kestrel checks at login and every 6 hours.\n");
  // Each has its own data folder with its own log and remembered folders, its own copy
  // of itself, and its own units starting that copy.
  EXPECT_TRUE(read_text(ours / "morvika-updater") == read_text(MORVIKA_UPDATER_BIN));
  EXPECT_TRUE(read_text(theirs / "kestrel-updater") == read_text(MORVIKA_OTHER_UPDATER_BIN));
  EXPECT_FALSE(fs::exists(theirs / "morvika-updater"));
  EXPECT_FALSE(fs::exists(ours / "kestrel-updater"));
  for (const fs::path& dir : {ours, theirs}) {
    EXPECT_THAT(read_text(dir / "update.log"), EndsWith(" 자동 업데이트 켬\n")) << dir;
    EXPECT_THAT(read_text(dir / "targets.json"), HasSubstr(stage.ext().string())) << dir;
  }
  EXPECT_EQ(read_text(units / "morvika-updater.service"), our_service);
  const std::string their_service = read_text(units / "kestrel-updater.service");
  EXPECT_THAT(their_service, HasSubstr("Description=Kestrel extension updater\n"));
  EXPECT_THAT(their_service, HasSubstr((theirs / "kestrel-updater").string()));
  EXPECT_THAT(read_text(units / "kestrel-updater.timer"),
              HasSubstr("Description=Kestrel extension updater (every 6 hours)\n"));
  EXPECT_EQ(stage.systemctl_calls(),
            "--user daemon-reload\n--user enable --now morvika-updater.timer\n"
            "--user daemon-reload\n--user enable --now kestrel-updater.timer\n");

  // The other maker's updater switched off leaves this one's schedule and copy alone.
  const Exit other_off = kestrel({"--auto", "off"});
  ASSERT_EQ(other_off.code, 0) << other_off.out << other_off.err;
  EXPECT_FALSE(fs::exists(units / "kestrel-updater.timer"));
  EXPECT_FALSE(fs::exists(theirs / "kestrel-updater"));
  EXPECT_EQ(read_text(units / "morvika-updater.service"), our_service);
  EXPECT_TRUE(fs::exists(units / "morvika-updater.timer"));
  EXPECT_TRUE(fs::exists(ours / "morvika-updater"));
  EXPECT_THAT(stage.systemctl_calls(), EndsWith("--user disable --now kestrel-updater.timer\n"
                                                "--user daemon-reload\n"));
  EXPECT_THAT(read_text(ours / "update.log"), EndsWith(" 자동 업데이트 켬\n"));

  // An update names it, and promises no reload its extension does not make.
  stage.publish("1.1.0");
  stage.serve();
  const Exit updated = run(MORVIKA_OTHER_UPDATER_BIN, {"--dir", stage.ext().string()}, stage.env(),
                           stage.root() / "kestrel-run");
  ASSERT_EQ(updated.code, 0) << updated.out << updated.err;
  EXPECT_THAT(updated.out, HasSubstr("Updated Kestrel in 1 Chrome profile(s) to v1.1.0. Press its "
                                     "reload button (↻) in chrome://extensions"));
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  // It tells the server its own name.
  const std::string requests = stage.nginx().access_log();
  EXPECT_THAT(requests, HasSubstr("\"KestrelUpdater/"));
  EXPECT_THAT(requests, Not(HasSubstr("MorvikaUpdater")));

  // Its texts carry its own name in both languages.
  auto korean = env;
  korean["MORVIKA_UPDATER_LANG"] = "ko";
  const Exit missing =
      run(MORVIKA_OTHER_UPDATER_BIN, {"--dir", (stage.root() / "nowhere").string()}, korean,
          stage.root() / "kestrel-run");
  EXPECT_THAT(missing.out + missing.err, HasSubstr("케스트럴"));
}

}  // namespace
}  // namespace morvika::e2e
