#include "discover/loads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/tempdir.hpp"

namespace morvika::discover {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr std::string_view kID = "hkheiohhgjlaapbdbboeappgkgnjeakm";

std::string prefs(const std::string& browser, const std::string& entries) {
  return fmt::format(R"({{"extensions": {{{}"settings": {{{}}}}}}})",
                     browser.empty() ? "" : "\"last_chrome_version\": \"" + browser + "\", ",
                     entries);
}

TEST(Loads, EachProfileTellsItsBrowserAndHowTheFolderLoaded) {
  TempDir root;
  // Recorded paths are texts: nothing about the folder is looked up on disk.
  const std::string ext = "/home/someone/morvika-extension";
  const std::string entry =
      fmt::format(R"("{}": {{"path": "{}", "disable_reasons": [4]}})", kID, ext);
  // The entry in "Secure Preferences", the browser's version in "Preferences".
  write_text(root.path() / "Default" / "Secure Preferences", prefs("", entry));
  write_text(root.path() / "Default" / "Preferences", prefs("156.0.8078.149", ""));
  write_text(root.path() / "Profile 1" / "Preferences",
             prefs("120.0.6099.224",
                   fmt::format(R"("{}": {{"path": "{}/./", "service_worker_registration_info":
                                  {{"version": "1.1.0"}}}})",
                               kID, ext)));
  write_text(root.path() / "Profile 2" / "Preferences", "not JSON");
  const auto profiles = ReadProfiles({{"Chromium", root.str()}}, "linux");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].Browser, "156.0.8078.149");
  EXPECT_TRUE(profiles[0].Entries.at(0).RefusedLoad);
  EXPECT_EQ(OldestBrowser(profiles, kID, ext, "linux"), "120.0.6099.224");
  EXPECT_EQ(OldestBrowser(profiles, kID, "/home/someone/other", "linux"), "");
  // One profile refused the files: that is the verdict, whatever the other shows.
  EXPECT_EQ(Judge(profiles, kID, ext, "1.1.0", "linux"), Verdict::Refused);
  EXPECT_EQ(Judge({profiles[1]}, kID, ext, "1.1.0", "linux"), Verdict::Running);
  EXPECT_EQ(Judge({profiles[1]}, kID, ext, "1.2.0", "linux"), Verdict::Pending);
  EXPECT_EQ(Judge({profiles[1]}, "abcdefghijklmnopabcdefghijklmnop", ext, "1.1.0", "linux"),
            Verdict::KeyChanged);
}

}  // namespace
}  // namespace morvika::discover
