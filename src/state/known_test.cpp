#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "state/state.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"

namespace morvika::state {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

struct DataDirCase {
  std::string goos;
  std::string home;
  std::map<std::string, std::string> env;
  std::string want;
};

TEST(DataDir, FollowsEachSystemsRules) {
  const std::vector<DataDirCase> cases = {
      {"windows", "C:\\Users\\kim", {{"LOCALAPPDATA", "D:\\L"}}, "D:\\L\\Morvika\\Updater"},
      {"windows", "C:\\Users\\kim", {}, "C:\\Users\\kim\\AppData\\Local\\Morvika\\Updater"},
      {"windows", "", {}, "AppData\\Local\\Morvika\\Updater"},
      {"windows", "", {{"LOCALAPPDATA", "C:/L/./x/..//"}}, "C:\\L\\Morvika\\Updater"},
      {"windows",
       "C:\\Users\\kim",
       {{"XDG_DATA_HOME", "/x"}},
       "C:\\Users\\kim\\AppData\\Local\\Morvika\\Updater"},
      {"linux", "/home/kim", {}, "/home/kim/.local/share/morvika/updater"},
      {"linux", "/home/kim", {{"XDG_DATA_HOME", "/data//x/"}}, "/data/x/morvika/updater"},
      {"linux", "/home/kim", {{"XDG_DATA_HOME", "rel"}}, "rel/morvika/updater"},
      {"freebsd", "", {}, ".local/share/morvika/updater"},
      {"darwin",
       "/Users/kim",
       {{"XDG_DATA_HOME", "/x"}, {"LOCALAPPDATA", "/y"}},
       "/Users/kim/Library/Application Support/Morvika"},
      {"darwin", "/Users/kim/../lee", {}, "/Users/lee/Library/Application Support/Morvika"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const sys::Getenv getenv = [&](const std::string& name) {
      asked.push_back(name);
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(DataDir(c.goos, c.home, getenv), c.want) << c.goos << " " << c.home;
    if (c.goos == "darwin") {
      EXPECT_TRUE(asked.empty()) << "macOS consults no environment";
    }
  }
}

TEST(Known, WritesTheExactBytesAndReadsThemBack) {
  TempDir t;
  const std::string data = t.sub("a/b/data");  // missing ancestors are created
  const std::vector<std::string> dirs = {"/home/kim/R&D <ext>", "C:\\Users\\kim\\morvika"};
  ASSERT_TRUE(WriteKnown(data, dirs));
  EXPECT_EQ(read_text(data + "/targets.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"dirs\": [\n"
            "    \"/home/kim/R\\u0026D \\u003cext\\u003e\",\n"
            "    \"C:\\\\Users\\\\kim\\\\morvika\"\n"
            "  ]\n"
            "}\n");
  EXPECT_FALSE(fs::exists(data + "/targets.json.tmp"));
  EXPECT_EQ(fs::status(data + "/targets.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(ReadKnown(data), dirs);

  // A shorter list replaces the whole file.
  ASSERT_TRUE(WriteKnown(data, {"/only"}));
  EXPECT_EQ(ReadKnown(data), std::vector<std::string>{"/only"});
}

TEST(Known, ReadsWhatIsUsableAndNothingElse) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"SCHEMA": 1, "DIRS": ["/a", "/b"]})", {"/a", "/b"}},
      {R"({"schema": 7, "dirs": ["/a"], "extra": {"x": 1}})", {"/a"}},
      {R"({"dirs": ["/a"]})", {"/a"}},
      {R"({"dirs": ["/old"], "Dirs": ["/new"]})", {"/new"}},
      // Invalid UTF-8 reads as U+FFFD; a huge number under an unknown key is no fault.
      {"{\"dirs\": [\"/a\xff\"], \"x\": 1e999, \"y\": 123456789012345678901234}", {"/a\uFFFD"}},
      {R"({"schema": 1e999, "dirs": ["/a"]})", {}},
      {"not json", {}},
      {"", {}},
      {"null", {}},
      {R"({"dirs": "/a"})", {}},
      {R"({"schema": "1", "dirs": ["/a"]})", {}},
      {R"({"dirs": ["/a"]} trailing)", {}},
      {"[\"/a\"]", {}},
      // Larger than any list this program writes: not read at all.
      {R"({"dirs": [")" + std::string(kStateFileLimit, 'a') + R"("]})", {}},
  };
  for (const auto& [text, want] : cases) {
    TempDir t;
    write_text(t.path() / "targets.json", text);
    EXPECT_EQ(ReadKnown(t.str()), want) << text.substr(0, 80);
  }
  TempDir t;
  EXPECT_TRUE(ReadKnown(t.sub("missing")).empty());
}

TEST(Known, EmptyListRemovesTheFileAndCreatesNothing) {
  TempDir t;
  const std::string data = t.sub("data");
  ASSERT_TRUE(WriteKnown(data, {}));
  EXPECT_FALSE(fs::exists(data)) << "not even the data directory";

  ASSERT_TRUE(WriteKnown(data, {"/a"}));
  ASSERT_TRUE(WriteKnown(data, {}));
  EXPECT_FALSE(fs::exists(data + "/targets.json"));
  EXPECT_TRUE(ReadKnown(data).empty());
}

TEST(Known, FailedWriteLeavesThePreviousFileAndNoTemporary) {
  TempDir t;
  const std::string data = t.sub("data");
  ASSERT_TRUE(WriteKnown(data, {"/kept"}));
  const std::string before = read_text(data + "/targets.json");

  // The rename cannot replace a non-empty folder standing where the file should be.
  TempDir u;
  const std::string blocked = u.sub("data");
  fs::create_directories(blocked + "/targets.json/inner");
  auto r = WriteKnown(blocked, {"/new"});
  EXPECT_FALSE(r);
  EXPECT_EQ(names_in(blocked), std::vector<std::string>{"targets.json"});

  // The temporary file cannot be created in a folder this user may not write to.
  ::chmod(data.c_str(), 0555);
  EXPECT_EQ(testing::as_unprivileged([&] { return WriteKnown(data, {"/new"}) ? "written" : ""; }),
            "");
  EXPECT_EQ(read_text(data + "/targets.json"), before);
  EXPECT_EQ(names_in(data), std::vector<std::string>{"targets.json"});
}

TEST(Known, RemovalFailureIsReported) {
  TempDir t;
  fs::create_directories(t.sub("data/targets.json/inner"));
  EXPECT_FALSE(WriteKnown(t.sub("data"), {}));
}

}  // namespace
}  // namespace morvika::state
