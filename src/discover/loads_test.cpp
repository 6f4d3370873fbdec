#include "discover/loads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>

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

// A profile's records of one folder before an install and after it: only what changed
// since counts for or against the new version.
TEST(Loads, OnlyWhatChangedAfterTheInstallIsJudged) {
  const std::string ext = "/home/someone/morvika-extension";
  const std::string other(32, 'a');
  const auto running = [&](const std::string& v) {
    return ExtEntry{std::string(kID), ext, false, false, true, v, false};
  };
  const ExtEntry refused{std::string(kID), ext, true, true, false, "", false};
  const ExtEntry noWorker{std::string(kID), ext, false, false, false, "", true};
  const ExtEntry otherKey{other, ext, false, false, true, "1.0.0", false};
  // Entries of "Default" and "Profile 1"; nullopt: the profile does not name the folder.
  using Entries = std::vector<ExtEntry>;
  const auto profiles = [&](const std::optional<Entries>& first,
                            const std::optional<Entries>& second) {
    std::vector<ProfileRecord> out;
    if (first) out.push_back({"/p/Default", "156.0.8078.149", *first});
    if (second) out.push_back({"/p/Profile 1", "156.0.8078.149", *second});
    return out;
  };
  const struct {
    std::string what;
    std::vector<ProfileRecord> before, after;
    Verdict want;
  } cases[] = {
      {"a refusal a second profile showed long before",
       profiles(Entries{running("1.0.0")}, Entries{refused}),
       profiles(Entries{running("1.1.0")}, Entries{refused}), Verdict::Running},
      {"the same, the new version not yet loaded",
       profiles(Entries{running("1.0.0")}, Entries{refused}),
       profiles(Entries{running("1.0.0")}, Entries{refused}), Verdict::Pending},
      {"a new refusal", profiles(Entries{running("1.0.0")}, Entries{refused}),
       profiles(Entries{refused}, Entries{refused}), Verdict::Refused},
      {"the second profile refuses what it ran before",
       profiles(Entries{running("1.0.0")}, Entries{running("1.0.0")}),
       profiles(Entries{running("1.1.0")}, Entries{refused}), Verdict::Refused},
      {"a profile that named the folder only after the install",
       profiles(Entries{running("1.0.0")}, std::nullopt),
       profiles(Entries{running("1.0.0")}, Entries{refused}), Verdict::Refused},
      {"a refusal that the new version mended", profiles(Entries{refused}, std::nullopt),
       profiles(Entries{running("1.1.0")}, std::nullopt), Verdict::Running},
      {"a worker that failed before", profiles(Entries{noWorker}, std::nullopt),
       profiles(Entries{noWorker}, std::nullopt), Verdict::Pending},
      {"a worker failing since", profiles(Entries{running("1.0.0")}, std::nullopt),
       profiles(Entries{noWorker}, std::nullopt), Verdict::WorkerFailed},
      {"another key loaded from the folder before",
       profiles(Entries{running("1.0.0")}, Entries{otherKey}),
       profiles(Entries{running("1.0.0")}, Entries{otherKey}), Verdict::Pending},
      {"another key loaded from it since", profiles(Entries{running("1.0.0")}, std::nullopt),
       profiles(Entries{running("1.0.0")}, Entries{otherKey}), Verdict::KeyChanged},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::vector<Fingerprint> before = Fingerprints(tc.before, ext, "linux");
    EXPECT_EQ(Judge(tc.after, kID, ext, "1.1.0", "linux", &before), tc.want);
  }
  // Without what the profiles showed before, all they show counts.
  EXPECT_EQ(Judge(cases[1].after, kID, ext, "1.1.0", "linux"), Verdict::Refused);
  // The order in which the browser lists the entries makes no difference.
  const auto both = profiles(Entries{running("1.0.0"), otherKey}, std::nullopt);
  const auto swapped = profiles(Entries{otherKey, running("1.0.0")}, std::nullopt);
  EXPECT_EQ(Fingerprints(both, ext, "linux")[0].Entry,
            Fingerprints(swapped, ext, "linux")[0].Entry);
}

}  // namespace
}  // namespace morvika::discover
