#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "discover/discover.hpp"

namespace morvika::discover {
namespace {

using ::testing::ElementsAre;

sys::Getenv envOf(std::map<std::string, std::string> vars,
                  std::vector<std::string>* asked = nullptr) {
  return [vars = std::move(vars), asked](const std::string& name) {
    if (asked) asked->push_back(name);
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

std::vector<std::string> lines(const std::vector<Root>& roots) {
  std::vector<std::string> out;
  for (const Root& r : roots)
    out.push_back(r.Browser + " = " + r.Dir);
  return out;
}

TEST(Roots, WindowsTrimsTheBaseAndJoinsAsText) {
  // Trailing separators of either kind go; the rest of the text is kept as written.
  EXPECT_THAT(
      lines(Roots("windows", "C:\\Users\\u", envOf({{"LOCALAPPDATA", "D:\\Data//.\\Local\\/\\"}}))),
      ElementsAre("Chrome = D:\\Data//.\\Local\\Google\\Chrome\\User Data",
                  "Chrome Beta = D:\\Data//.\\Local\\Google\\Chrome Beta\\User Data",
                  "Chrome Dev = D:\\Data//.\\Local\\Google\\Chrome Dev\\User Data",
                  "Chrome Canary = D:\\Data//.\\Local\\Google\\Chrome SxS\\User Data",
                  "Chromium = D:\\Data//.\\Local\\Chromium\\User Data",
                  "Edge = D:\\Data//.\\Local\\Microsoft\\Edge\\User Data",
                  "Brave = D:\\Data//.\\Local\\BraveSoftware\\Brave-Browser\\User Data",
                  "Whale = D:\\Data//.\\Local\\Naver\\Naver Whale\\User Data",
                  "Vivaldi = D:\\Data//.\\Local\\Vivaldi\\User Data"));
}

TEST(Roots, WindowsFallsBackToTheHomeFolder) {
  const auto roots = Roots("windows", "C:\\Users\\u", envOf({}));
  ASSERT_EQ(roots.size(), 9u);
  EXPECT_EQ(roots[0].Dir, "C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\User Data");
  EXPECT_EQ(roots[8].Dir, "C:\\Users\\u\\AppData\\Local\\Vivaldi\\User Data");
}

TEST(Roots, DarwinUnderApplicationSupportWithoutEnvironment) {
  std::vector<std::string> asked;
  EXPECT_THAT(
      lines(Roots("darwin", "/Users/u/./", envOf({{"XDG_CONFIG_HOME", "/x"}}, &asked))),
      ElementsAre("Chrome = /Users/u/Library/Application Support/Google/Chrome",
                  "Chrome Beta = /Users/u/Library/Application Support/Google/Chrome Beta",
                  "Chrome Dev = /Users/u/Library/Application Support/Google/Chrome Dev",
                  "Chrome Canary = /Users/u/Library/Application Support/Google/Chrome Canary",
                  "Chromium = /Users/u/Library/Application Support/Chromium",
                  "Edge = /Users/u/Library/Application Support/Microsoft Edge",
                  "Brave = /Users/u/Library/Application Support/BraveSoftware/Brave-Browser",
                  "Whale = /Users/u/Library/Application Support/Naver/Whale",
                  "Arc = /Users/u/Library/Application Support/Arc/User Data",
                  "Vivaldi = /Users/u/Library/Application Support/Vivaldi"));
  EXPECT_THAT(asked, ::testing::IsEmpty());
}

TEST(Roots, LinuxAndEveryOtherSystemUnderTheConfigFolder) {
  const auto expected = ElementsAre(
      "Chrome = /home/u/.config/google-chrome", "Chrome Beta = /home/u/.config/google-chrome-beta",
      "Chrome Dev = /home/u/.config/google-chrome-unstable", "Chromium = /home/u/.config/chromium",
      "Edge = /home/u/.config/microsoft-edge",
      "Brave = /home/u/.config/BraveSoftware/Brave-Browser", "Whale = /home/u/.config/naver-whale",
      "Vivaldi = /home/u/.config/vivaldi");
  EXPECT_THAT(lines(Roots("linux", "/home/u", envOf({}))), expected);
  EXPECT_THAT(lines(Roots("freebsd", "/home//u/", envOf({}))), expected);
  EXPECT_THAT(lines(Roots("linux", "/elsewhere", envOf({{"XDG_CONFIG_HOME", "/home/u/.config/"}}))),
              expected);
}

TEST(Roots, LinuxTakesARelativeConfigFolderAsGiven) {
  const auto roots = Roots("linux", "/home/u", envOf({{"XDG_CONFIG_HOME", "cfg"}}));
  ASSERT_EQ(roots.size(), 8u);
  EXPECT_EQ(roots[5].Dir, "cfg/BraveSoftware/Brave-Browser");
}

}  // namespace
}  // namespace morvika::discover
