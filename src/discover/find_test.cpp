#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <filesystem>

#include "base/json.hpp"
#include "discover/discover.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"

namespace morvika::discover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kID = "hkheiohhgjlaapbdbboeappgkgnjeakm";

// A preference file as Chromium writes it: bulky members around an "extensions"."settings"
// map holding a store extension and, when path is given, the unpacked product.
std::string chromiumPrefs(std::optional<std::string_view> path) {
  std::string ours;
  if (path) {
    ours = fmt::format(
        R"(,"{}":{{"active_permissions":{{"api":["storage","tabs"],"explicit_host":["<all_urls>"]}},)"
        R"("commands":{{}},"creation_flags":38,"first_install_time":"13350000000000000",)"
        R"("from_webstore":false,"location":4,"path":{},"state":1,"withholding_permissions":false}})",
        kID, base::json::encode_string(*path));
  }
  return fmt::format(
      R"({{"account_info":[],"browser":{{"window_placement":{{"bottom":1050,"left":10,"maximized":true}}}},)"
      R"("extensions":{{"alerts":{{"initialized":true}},"chrome_url_overrides":{{}},)"
      R"("last_chrome_version":"120.0.6099.109","settings":{{"ghbmnnjooekpmoecnnnilnnbdlolhkhi":)"
      R"({{"location":1,"path":"ghbmnnjooekpmoecnnnilnnbdlolhkhi/1.71.1_0","state":1}}{}}}}},)"
      R"("profile":{{"name":"Person 1","exit_type":"Normal"}},"protection":{{"macs":{{}}}}}})",
      ours);
}

// Records the retry pauses instead of sleeping them; an optional action runs during the pause.
class RetryPauses {
 public:
  explicit RetryPauses(std::function<void()> during = {}) {
    setRetrySleep([this, during = std::move(during)](std::chrono::nanoseconds d) {
      pauses.push_back(d);
      if (during) during();
    });
  }
  ~RetryPauses() {
    setRetrySleep({});
    setRetryWait(500ms);
  }
  std::vector<std::chrono::nanoseconds> pauses;
};

std::string describe(const ScanResult& r) {
  std::string s;
  for (const Target& t : r.targets)
    s += fmt::format("target {} | {} | {}\n", t.Browser, t.Profile, t.Dir);
  for (const std::string& d : r.deniedData)
    s += "denied data " + d + "\n";
  for (const std::string& d : r.deniedFolders)
    s += "denied folder " + d + "\n";
  return s;
}

// ---------------------------------------------------------------------------

TEST(ParsePath, FollowsTheExtensionBranchOnly) {
  struct Case {
    std::string content;
    std::optional<std::string> want;  // nullopt: the document does not parse
  };
  const std::string id(kID);
  const Case cases[] = {
      {chromiumPrefs("/home/u/morvika-extension"), "/home/u/morvika-extension"},
      {chromiumPrefs("C:\\Users\\u\\Downloads\\morvika-extension"),
       "C:\\Users\\u\\Downloads\\morvika-extension"},
      {chromiumPrefs(std::nullopt), ""},
      {" \t\r\n" + chromiumPrefs("/x") + "\n\n  ", "/x"},
      // Not one JSON object or null.
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {chromiumPrefs("/x").substr(0, 200), std::nullopt},
      {chromiumPrefs("/x") + "{}", std::nullopt},
      {chromiumPrefs("/x") + " x", std::nullopt},
      {"[]", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"a":tru,"extensions":{"settings":{")" + id + R"(":{"path":"/x"}}}})", std::nullopt},
      // The browser's own entries may hold invalid UTF-8 and numbers beyond 64 bits.
      {"{\"profile\":{\"name\":\"\xff\xfe\",\"n\":1e999,\"i\":-99999999999999999999},"
       "\"extensions\":{\"settings\":{\"" +
           id + "\":{\"path\":\"/x\xc3\"}}}}",
       "/x\uFFFD"},
      // Parses, but yields nothing.
      {"null", ""},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":1e999}}}})", ""},
      {"{}", ""},
      {R"({"extensions":null})", ""},
      {R"({"extensions":"x"})", ""},
      {R"({"Extensions":{"settings":{")" + id + R"(":{"path":"/x"}}}})", ""},
      {R"({"extensions":{"settings":[]}})", ""},
      {R"({"extensions":{"settings":{"HKHEIOHHGJLAAPBDBBOEAPPGKGNJEAKM":{"path":"/x"}}}})", ""},
      {R"({"extensions":{"settings":{")" + id + R"(":"/x"}}})", ""},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":5}}}})", ""},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":null}}}})", ""},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/x","PATH":["/y"]}}}})", ""},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/x"}},"Settings":7}})", ""},
      // Letter case of "settings" and "path" does not matter; keys are unescaped first.
      {R"({"extensions":{"SETTINGS":{")" + id + R"(":{"Path":"/x"}}}})", "/x"},
      {R"({"extensions":{"ſettingſ":{")" + id + R"(":{"pAtH":"/x"}}}})", "/x"},
      {R"({"\u0065xtensions":{"settings":{")" + id + R"(":{"p\u0061th":"\/x\u00e9"}}}})", "/xé"},
      // The last of repeated keys wins; a null path leaves the one before.
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/a","Path":"/b"}}}})", "/b"},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/a","path":null}}}})", "/a"},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/a"}}},"extensions":{}})", ""},
      {R"({"extensions":{},"extensions":{"settings":{")" + id + R"(":{"path":"/a"}}}})", "/a"},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/a"},")" + id +
           R"(":{"path":"/b"}}}})",
       "/b"},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/a"}},"settings":{}}})", ""},
      {R"({"extensions":{"settings":{")" + id + R"(":{"path":"/a"}},"settings":null}})", ""},
  };
  Scratch scratch;
  for (const Case& c : cases) {
    EXPECT_EQ(parsePath(c.content, kID, scratch), c.want) << c.content;
  }
}

TEST(ExtPath, ReadsOnceWhenTheFileParsesOrCannotBeRead) {
  TempDir t;
  RetryPauses retry;
  Scratch scratch;
  write_text(t.sub("good"), chromiumPrefs("/x"));
  fs::create_directory(t.sub("folder"));

  PrefPath good = extPath(t.sub("good"), kID, scratch);
  EXPECT_EQ(good.path, "/x");
  EXPECT_FALSE(good.denied);
  for (const char* bad : {"missing", "folder"}) {
    PrefPath r = extPath(t.sub(bad), kID, scratch);
    EXPECT_EQ(r.path, "") << bad;
    EXPECT_FALSE(r.denied) << bad;
  }
  EXPECT_THAT(retry.pauses, ::testing::IsEmpty());
}

TEST(ExtPath, ReadsAgainAfterOnePauseWhenTheFileDoesNotParse) {
  TempDir t;
  const std::string file = t.sub("Preferences");
  // The browser finishes writing the file while the scan waits.
  RetryPauses retry([&] { write_text(file, chromiumPrefs("/written")); });
  Scratch scratch;
  write_text(file, chromiumPrefs("/written").substr(0, 100));
  EXPECT_EQ(extPath(file, kID, scratch).path, "/written");
  EXPECT_THAT(retry.pauses, ::testing::ElementsAre(500ms));
}

TEST(ExtPath, GivesUpAfterTheSecondFailureAndSkipsANegativePause) {
  TempDir t;
  RetryPauses retry;
  Scratch scratch;
  write_text(t.sub("Preferences"), "{\"extensions\":");
  EXPECT_EQ(extPath(t.sub("Preferences"), kID, scratch).path, "");
  EXPECT_THAT(retry.pauses, ::testing::ElementsAre(500ms));

  setRetryWait(-1ns);
  EXPECT_EQ(extPath(t.sub("Preferences"), kID, scratch).path, "");
  EXPECT_THAT(retry.pauses, ::testing::ElementsAre(500ms));
}

TEST(ExtPath, OnlyFilesThatNameTheExtensionAreParsed) {
  TempDir t;
  RetryPauses retry;
  Scratch scratch;
  const std::string file = t.sub("Preferences");
  // The ID at every offset of the search's steps, near the start and near the end.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    write_text(file, std::string(pad, ' ') + "{\"extensions\":{\"settings\":{\"" +
                         std::string(kID) + "\":{\"path\":\"/x\"}}}}");
    EXPECT_EQ(extPath(file, kID, scratch).path, "/x") << pad;
  }
  // Files are read in pieces of 128 KiB: the ID across the end of one, and wholly in a later
  // one.
  const std::size_t piece = 128 * 1024;
  for (std::size_t start : {piece - 31, piece - 16, piece - 1, piece, 3 * piece + 5}) {
    const std::string head = "{\"extensions\":{\"settings\":{\"";
    write_text(file, std::string(start - head.size(), ' ') + head + std::string(kID) +
                         "\":{\"path\":\"/x\"}}}}");
    EXPECT_EQ(extPath(file, kID, scratch).path, "/x") << start;
  }
  // A file that never names it cannot be read as naming it, even where it would not parse:
  // no pause, as that is no half-written file.
  write_text(file, "{\"extensions\": {\"settings\": [" + std::string(kID).substr(1) + "}");
  EXPECT_EQ(extPath(file, kID, scratch).path, "");
  EXPECT_THAT(retry.pauses, ::testing::IsEmpty());
}

TEST(ExtPath, ARefusedReadIsReportedWithoutRetry) {
  TempDir t;
  RetryPauses retry;
  write_text(t.sub("Secure Preferences"), chromiumPrefs("/x"));
  ::chmod(t.sub("Secure Preferences").c_str(), 0);
  const std::string got = testing::as_unprivileged([&] {
    Scratch scratch;
    PrefPath r = extPath(t.sub("Secure Preferences"), kID, scratch);
    return fmt::format("path={} denied={} pauses={}", r.path, r.denied, retry.pauses.size());
  });
  EXPECT_EQ(got, "path= denied=true pauses=0");
}

// ---------------------------------------------------------------------------

TEST(PathRules, IsAbsByTheRulesOfTheSystem) {
  struct Case {
    std::string_view path, goos;
    bool want;
  };
  const Case cases[] = {
      {"C:\\x", "windows", true}, {"c:/x", "windows", true},
      {"?:\\", "windows", true},  {"\\\\srv\\share", "windows", true},
      {"\\\\", "windows", true},  {"C:", "windows", false},
      {"C:x", "windows", false},  {"\\x", "windows", false},
      {"/x", "windows", false},   {"x\\y", "windows", false},
      {"", "windows", false},     {"/x", "linux", true},
      {"/", "darwin", true},      {"C:\\x", "linux", false},
      {"x/y", "darwin", false},   {"", "linux", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isAbs(c.path, c.goos), c.want) << c.goos << " " << c.path;
}

TEST(PathRules, KeyCleansAndFoldsCaseOnWindowsAndMac) {
  struct Case {
    std::string_view path, goos, want;
  };
  const Case cases[] = {
      {"C:/Users/Ü/./Ext//", "windows", "c:\\users\\ü\\ext"},
      {"c:\\users\\ü\\x\\..\\ext", "windows", "c:\\users\\ü\\ext"},
      {"\\\\Server\\Share\\Ext", "windows", "\\\\server\\share\\ext"},
      {"/Users/U/Downloads/../Morvika-Extension/", "darwin", "/users/u/morvika-extension"},
      {"/home/U//Ext/./", "linux", "/home/U/Ext"},
      {"/home/u/../../Ext", "freebsd", "/Ext"},
      // Every script's capitals: Armenian, Georgian, Cherokee, Deseret, fullwidth Latin,
      // Turkish dotted I.
      {"/Users/Ա/Ⴀ/Ꭰ/𐐀/Ｍ/İ", "darwin", "/users/ա/ⴀ/ꭰ/𐐨/ｍ/i"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Key(c.path, c.goos), c.want) << c.goos << " " << c.path;
  EXPECT_EQ(Key("C:/A", "windows"), Key("c:\\a", "windows"));
  EXPECT_NE(Key("/A", "linux"), Key("/a", "linux"));
}

// ---------------------------------------------------------------------------

// A home folder with browser profiles on disk and extension folders beside it.
class ScanTest : public ::testing::Test {
 protected:
  std::string ext(std::string_view name) {
    const std::string dir = t.sub("ext/" + std::string(name));
    fs::create_directories(dir);
    return dir;
  }
  void profile(const std::string& root, std::string_view profile, std::string_view file,
               std::optional<std::string_view> path) {
    write_text(fs::path(root) / profile / file, chromiumPrefs(path));
  }

  TempDir t;
  RetryPauses retry;
};

TEST_F(ScanTest, FindsEachFolderOnceUnderItsFirstProfileSortedByFolder) {
  const std::string main = ext("morvika-extension");
  const std::string second = ext("second");
  const std::string early = ext("0-early");
  write_text(t.sub("ext/plain-file"), "x");
  fs::create_directory_symlink(second, t.sub("ext/link-to-second"));
  profile(t.sub("elsewhere"), "Linked", "Preferences", early);

  for (const std::string goos : {"linux", "darwin"}) {
    SCOPED_TRACE(goos);
    const auto roots = Roots(goos, t.sub("home"), [](const std::string&) { return std::string(); });
    auto dirOf = [&](std::string_view browser) {
      for (const Root& r : roots) {
        if (r.Browser == browser) return r.Dir;
      }
      return std::string();
    };
    const std::string chrome = dirOf("Chrome"), edge = dirOf("Edge"), brave = dirOf("Brave");

    // Both files of one profile name the same folder, one of them spelled uncleanly.
    profile(chrome, "Default", "Secure Preferences", main);
    profile(chrome, "Default", "Preferences", t.sub("ext/./morvika-extension//"));
    // Relative, empty, missing, a plain file: nothing; a link to a folder counts as a folder.
    profile(chrome, "Profile 1", "Secure Preferences", "ext/morvika-extension");
    profile(chrome, "Profile 1", "Preferences", "");
    profile(chrome, "Profile 2", "Secure Preferences", t.sub("ext/gone"));
    profile(chrome, "Profile 2", "Preferences", t.sub("ext/plain-file"));
    profile(chrome, "Profile 3", "Preferences", t.sub("ext/link-to-second"));
    profile(chrome, "System Profile", "Preferences", std::nullopt);
    write_text(fs::path(chrome) / "Local State", "{}");
    // A linked profile folder is not listed.
    fs::create_directory_symlink(t.sub("elsewhere/Linked"), fs::path(chrome) / "Profile 5");
    // The same folder in Edge stays Chrome's; Edge's own folder and Brave's are added, under
    // the profile first in name order.
    profile(edge, "Default", "Secure Preferences", main);
    profile(edge, "Profile 7", "Secure Preferences", second);
    profile(edge, "Profile 10", "Preferences", second);
    profile(brave, "Default", "Preferences", t.sub("ext/second/../0-early"));

    EXPECT_EQ(describe(Scan(roots, kID, goos)),
              fmt::format("target Brave | Default | {}\n"
                          "target Chrome | Profile 3 | {}\n"
                          "target Chrome | Default | {}\n"
                          "target Edge | Profile 10 | {}\n",
                          early, t.sub("ext/link-to-second"), main, second));
  }
  EXPECT_THAT(retry.pauses, ::testing::IsEmpty());
}

TEST_F(ScanTest, LetterCaseMakesTwoFoldersOnlyOnLinux) {
  const std::string upper = ext("Morvika"), lower = ext("morvika");
  const std::vector<Root> roots = {{"Chrome", t.sub("chrome")}, {"Edge", t.sub("edge")}};
  profile(roots[1].Dir, "Default", "Preferences", upper);
  profile(roots[0].Dir, "Default", "Preferences", lower);

  EXPECT_EQ(describe(Scan(roots, kID, "darwin")),
            fmt::format("target Chrome | Default | {}\n", lower));
  EXPECT_EQ(
      describe(Scan(roots, kID, "linux")),
      fmt::format("target Edge | Default | {}\ntarget Chrome | Default | {}\n", upper, lower));
}

TEST_F(ScanTest, AMalformedFileCostsOnePauseAndTheOtherFileStillCounts) {
  const std::string main = ext("morvika-extension");
  const std::vector<Root> roots = Roots("darwin", t.sub("home"), {});
  profile(roots[0].Dir, "Default", "Secure Preferences", main);
  write_text(fs::path(roots[0].Dir) / "Default" / "Preferences",
             chromiumPrefs(main).substr(0, 400));

  EXPECT_EQ(describe(Scan(roots, kID, "darwin")),
            fmt::format("target Chrome | Default | {}\n", main));
  EXPECT_THAT(retry.pauses, ::testing::ElementsAre(500ms));
}

TEST_F(ScanTest, RefusalsFillTheDeniedLists) {
  const std::vector<Root> roots = {
      {"Chrome", t.sub("chrome")}, {"Chromium", t.sub("missing")}, {"Edge", t.sub("edge")},
      {"Brave", t.sub("brave")},   {"Whale", t.sub("whale")},
  };
  const std::string open = ext("open");
  const std::string locked = ext("locked");
  fs::create_directories(t.sub("ext/locked/morvika-extension"));
  // A refused root listing.
  profile(roots[0].Dir, "Default", "Preferences", open);
  ::chmod(roots[0].Dir.c_str(), 0311);
  // A refused preference file next to a readable one, then profiles refused whole: they are
  // met in name order, "Secure Preferences" first.
  const std::string edge = roots[2].Dir;
  profile(edge, "Default", "Secure Preferences", open);
  profile(edge, "Default", "Preferences", open);
  ::chmod((edge + "/Default/Secure Preferences").c_str(), 0);
  for (const char* name : {"Profile 2", "Profile 10", "Profile 1"}) {
    for (const char* file : {"Preferences", "Secure Preferences"}) {
      profile(edge, name, file, open);
      ::chmod((edge + "/" + name + "/" + file).c_str(), 0);
    }
  }
  // A recorded folder behind a folder that cannot be searched, recorded twice.
  profile(roots[3].Dir, "Default", "Preferences", locked + "/./morvika-extension");
  profile(roots[4].Dir, "Default", "Preferences", locked + "/morvika-extension");
  ::chmod(locked.c_str(), 0);

  const std::string got =
      testing::as_unprivileged([&] { return describe(Scan(roots, kID, "linux")); });
  EXPECT_EQ(got, fmt::format("target Edge | Default | {0}\n"
                             "denied data {3}\n"
                             "denied data {1}/Default/Secure Preferences\n"
                             "denied data {1}/Profile 1/Secure Preferences\n"
                             "denied data {1}/Profile 1/Preferences\n"
                             "denied data {1}/Profile 10/Secure Preferences\n"
                             "denied data {1}/Profile 10/Preferences\n"
                             "denied data {1}/Profile 2/Secure Preferences\n"
                             "denied data {1}/Profile 2/Preferences\n"
                             "denied folder {2}/morvika-extension\n"
                             "denied folder {2}/morvika-extension\n",
                             open, edge, locked, roots[0].Dir));
}

}  // namespace
}  // namespace morvika::discover
