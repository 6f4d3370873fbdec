// Updates that fetch only what changed: the patch from the release a folder holds, and the
// entries the folder lacks or the whole zip whenever the patch cannot serve.
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::read_text;
using testing::write_text;

// The files of release v besides its manifest: a large file every release shares, and a
// small one that changes with each.
std::map<std::string, std::string> filesOf(const std::string& v, const std::string& shared,
                                           const std::string& changing = "") {
  return {{"assets/shared.bin", shared},
          {"assets/changing.bin", changing},
          {"background.js", "// worker " + v + "\n"}};
}

// Paths requested of nginx with their statuses ("/downloads/x.zip 200").
std::vector<std::string> requests(const std::string& log) {
  std::vector<std::string> out;
  const std::regex line(R"re("GET (/downloads/[^ ]+) HTTP/1\.1" (\d+))re");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::string path = (*it)[1];
    if (path.ends_with(".zip") || path.ends_with(".patch"))
      out.push_back(path + " " + (*it)[2].str());
  }
  return out;
}

// Site with 1.0.0 and 1.1.0 published (1.1.0 with a patch from 1.0.0), and the folder at
// 1.0.0 as its release holds it.
struct DeltaStage : Stage {
  std::string shared = randomText(600'000);
  std::map<std::string, std::string> v10 = filesOf("1.0.0", shared, randomText(1000));
  std::map<std::string, std::string> v11 = filesOf("1.1.0", shared, randomText(1000));

  DeltaStage() {
    publish_zip("1.0.0", testing::release_zip("1.0.0", v10));
    publish_zip("1.1.0", testing::release_zip("1.1.0", v11));
    fs::remove_all(ext());
    testing::make_extension_folder(ext(), "1.0.0", v10);
  }
  fs::path patchFile() const { return site() / "downloads/patches/1.0.0-to-1.1.0.patch"; }
  // The folder holds release 1.1.0 exactly (besides the updater's status file).
  void expectUpdated() const {
    EXPECT_EQ(ext_version(), "1.1.0");
    for (const auto& [path, text] : v11)
      EXPECT_EQ(read_text(ext() / path), text) << path;
  }
};

TEST(Delta, AFolderAtThePreviousReleaseFetchesOnlyThePatch) {
  DeltaStage stage;
  ASSERT_TRUE(fs::exists(stage.patchFile()));
  EXPECT_LT(fs::file_size(stage.patchFile()), 20'000u);
  stage.serve();
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  stage.expectUpdated();
  EXPECT_THAT(requests(stage.nginx().access_log()),
              ::testing::ElementsAre("/downloads/patches/1.0.0-to-1.1.0.patch 200"));
  EXPECT_THAT(stage.log(), HasSubstr("release 1.1.0: patch from 1.0.0"));
  EXPECT_FALSE(fs::exists(stage.data_dir() / "work"));
  EXPECT_FALSE(fs::exists(stage.data_dir() / "download"));
}

// What the patch cannot serve comes by ranges (the entries the folder lacks), or as the whole
// zip when the folder lacks most of it.
TEST(Delta, WhatThePatchCannotServeComesByRangesOrAsTheWholeZip) {
  struct Case {
    const char* what;
    std::function<void(DeltaStage&)> change;
    const char* why;  // in the log line
    bool patchAsked;
    const char* next;  // the way taken: "ranges" or "whole zip"
  };
  const Case cases[] = {
      {"a locally changed large file",
       [](DeltaStage& s) { write_text(s.ext() / "assets/shared.bin", "changed here"); },
       "the staged tree is not the release", true, "whole zip"},
      {"a locally changed file the patch changes",
       [](DeltaStage& s) { write_text(s.ext() / "background.js", "changed here"); },
       "is not the one the patch starts from", true, "ranges"},
      {"a patch with other bytes",
       [](DeltaStage& s) {
         std::string p = read_text(s.patchFile());
         p[p.size() / 2] ^= 1;
         write_text(s.patchFile(), p);
       },
       "sha256", true, "ranges"},
      {"a patch gone from the server", [](DeltaStage& s) { fs::remove(s.patchFile()); }, "404",
       true, "ranges"},
      {"a folder at a release without a patch",
       [](DeltaStage& s) {
         fs::remove_all(s.ext());
         testing::make_extension_folder(s.ext(), "0.9.0", s.v10);
       },
       "no patch starts from", false, "ranges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeltaStage stage;
    c.change(stage);
    stage.serve();
    const Exit e = stage.updater({"--background"});
    ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
    stage.expectUpdated();
    const bool ranges = std::string(c.next) == "ranges";
    std::vector<std::string> want;
    if (c.patchAsked) {
      want.push_back(fmt::format("/downloads/patches/1.0.0-to-1.1.0.patch {}",
                                 std::string(c.why) == "404" ? 404 : 200));
    }
    want.push_back(fmt::format("/downloads/morvika-extension-1.1.0.zip {}", ranges ? 206 : 200));
    EXPECT_EQ(requests(stage.nginx().access_log()), want);
    const std::string log = stage.log();
    EXPECT_THAT(log, HasSubstr(fmt::format("release 1.1.0: {}", c.next)));
    EXPECT_THAT(log, HasSubstr(c.why));
  }
}

// A document from before patches (no "tree", no "patches") is taken as it always was.
TEST(Delta, AnOlderFormatDocumentUpdatesByTheWholeZip) {
  DeltaStage stage;
  const fs::path doc = stage.site() / "downloads/latest.json";
  std::string text = read_text(doc);
  const std::size_t tree = text.find(",\n  \"tree\"");
  ASSERT_NE(tree, std::string::npos) << text;
  text = text.substr(0, tree) + "\n}\n";
  write_text(doc, text);
  const Exit signed_ = run(MORVIKA_RELEASE_BIN,
                           {"sign", "--key", (stage.root() / "signing.key").string(), doc.string()},
                           {{"PATH", "/usr/bin:/bin"}}, stage.root() / "release-run");
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  stage.serve();
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  stage.expectUpdated();
  EXPECT_THAT(requests(stage.nginx().access_log()),
              ::testing::ElementsAre("/downloads/morvika-extension-1.1.0.zip 200"));
  EXPECT_THAT(stage.log(), ::testing::Not(HasSubstr("release 1.1.0:")));
}

// A patch cut short by the end of a run is continued by the next one.
TEST(Delta, ASecondRunContinuesTheCutPatch) {
  Stage stage;
  const std::string shared = randomText(3'000'000);
  const auto v10 = filesOf("1.0.0", shared, randomText(10));
  const auto v11 = filesOf("1.1.0", shared, randomText(1'000'000));
  stage.publish_zip("1.0.0", testing::release_zip("1.0.0", v10));
  stage.publish_zip("1.1.0", testing::release_zip("1.1.0", v11));
  fs::remove_all(stage.ext());
  testing::make_extension_folder(stage.ext(), "1.0.0", v10);
  stage.serve("location ~ \\.patch$ { limit_rate 300k; }");
  const fs::path partial = stage.data_dir() / "download" / "patch.part";
  {
    fs::create_directories(stage.root() / "first-run");
    Running first(MORVIKA_UPDATER_BIN, {"--background"}, stage.env(), stage.root() / "first-run");
    for (int i = 0; i < 500 && (!fs::exists(partial) || fs::file_size(partial) < 300'000); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(partial)) << "the patch never got under way";
    ::kill(first.pid(), SIGKILL);
    first.finish();
  }
  EXPECT_EQ(stage.ext_version(), "1.0.0");
  stage.serve();
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  EXPECT_EQ(read_text(stage.ext() / "assets/changing.bin"), v11.at("assets/changing.bin"));
  // Both runs' requests: the cut one, and the rest.
  EXPECT_THAT(requests(stage.nginx().access_log()),
              ::testing::ElementsAre("/downloads/patches/1.0.0-to-1.1.0.patch 200",
                                     "/downloads/patches/1.0.0-to-1.1.0.patch 206"));
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace morvika::e2e
