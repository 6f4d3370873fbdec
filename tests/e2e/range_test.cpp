// Updates that fetch only the zip entries a folder lacks, by range requests on the zip's
// address, and the whole zip whenever ranges cannot serve.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/zipdir.hpp"
#include "base/sha256.hpp"
#include "net/ranges.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using testing::write_text;

// One request of the zip as nginx logged it.
struct ZipRequest {
  int status = 0;
  long bytes = 0;     // body bytes sent
  std::string range;  // the Range header ("" without)
};

std::vector<ZipRequest> zipRequests(const std::string& log) {
  std::vector<ZipRequest> out;
  const std::regex line(
      R"re("GET /downloads/[^ ]+\.zip HTTP/1\.1" (\d+) (\d+) "[^"]*" "[^"]*" "([^"]*)")re");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(
        {std::stoi((*it)[1]), std::stol((*it)[2]), (*it)[3] == "-" ? "" : (*it)[3].str()});
  }
  return out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The spans of the zip at path that hold the entries named (under the extension root).
std::vector<net::Span> spansOf(const fs::path& zip, const std::set<std::string>& names) {
  const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  auto entries = archive::readCentralDirectory(fd);
  ::close(fd);
  if (!entries) throw std::runtime_error(entries.error().text());
  std::vector<net::Span> out;
  for (const archive::ZipEntry& e : *entries) {
    if (names.contains(e.name.substr(e.name.find('/') + 1))) {
      out.push_back({e.offset, e.data + e.csize});
    }
  }
  return out;
}

// Many files that every release shares and a few that change with each.
std::map<std::string, std::string> filesOf(const std::string& v, std::size_t shared,
                                           std::size_t changing) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; ++i) {
    // The same bytes in every release: seeded by the name alone.
    files[fmt::format("lib/f{:02}.js", i)] = testing::noise_bytes(shared, i + 1);
  }
  for (const char* name : {"lib/f03.js", "lib/f15.js"})
    files[name] = v + randomText(changing);
  files["background.js"] = "// worker\n";
  return files;
}

// Site with 1.0.0 and 1.1.0 published (1.1.0 with a patch from 1.0.0 and an index), and the
// folder holding the files of 1.0.0 under a version no patch starts from.
struct RangeStage : Stage {
  std::map<std::string, std::string> v10, v11;

  explicit RangeStage(std::size_t shared = 8'000, std::size_t changing = 6'000)
      : v10(filesOf("1.0.0", shared, changing)), v11(filesOf("1.1.0", shared, changing)) {
    publish_zip("1.0.0", testing::release_zip("1.0.0", v10));
    publish_zip("1.1.0", testing::release_zip("1.1.0", v11));
    hold("0.9.0", v10);
  }
  void hold(const std::string& version, const std::map<std::string, std::string>& files) {
    fs::remove_all(ext());
    testing::make_extension_folder(ext(), version, files);
  }
  fs::path zip() const { return site() / "downloads/morvika-extension-1.1.0.zip"; }
  fs::path index() const { return site() / "downloads/morvika-extension-1.1.0.zip.index"; }
  // The Range header that asks for exactly the entries named.
  std::string rangesFor(const std::set<std::string>& names) const {
    return net::rangeHeader(net::coalesce(spansOf(zip(), names), 512));
  }
  void expectUpdated() const {
    EXPECT_EQ(ext_version(), "1.1.0");
    for (const auto& [path, text] : v11)
      EXPECT_EQ(read_text(ext() / path), text) << path;
  }
  void expectUntouched(const std::string& version) const {
    EXPECT_EQ(ext_version(), version);
    for (const auto& [path, text] : v10)
      EXPECT_EQ(read_text(ext() / path), text) << path;
  }
  // Publishes another index in place of the tool's: its text changed by edit, named by
  // latest.json (signed again) with its new digest and size.
  void editIndex(const std::function<void(std::string&)>& edit) {
    const std::string packed = read_text(index());
    std::string text(ZSTD_getFrameContentSize(packed.data(), packed.size()), '\0');
    text.resize(ZSTD_decompress(text.data(), text.size(), packed.data(), packed.size()));
    edit(text);
    std::string repacked(ZSTD_compressBound(text.size()), '\0');
    repacked.resize(ZSTD_compress(repacked.data(), repacked.size(), text.data(), text.size(), 3));
    write_text(index(), repacked);
    const fs::path doc = site() / "downloads/latest.json";
    std::string json = read_text(doc);
    for (const auto& [was, now] : {std::pair{base::sha256_hex(packed), base::sha256_hex(repacked)},
                                   std::pair{fmt::format("\"size\": {}\n", packed.size()),
                                             fmt::format("\"size\": {}\n", repacked.size())}}) {
      const std::size_t at = json.find(was);
      ASSERT_NE(at, std::string::npos) << was;
      json.replace(at, was.size(), now);
    }
    write_text(doc, json);
    sign(doc);
  }
  void sign(const fs::path& doc) {
    const Exit e =
        run(MORVIKA_RELEASE_BIN, {"sign", "--key", (root() / "signing.key").string(), doc.string()},
            {{"PATH", "/usr/bin:/bin"}}, root() / "release-run");
    ASSERT_EQ(e.code, 0) << e.err;
  }
  // Removes the index from latest.json and signs it again.
  void dropIndex() {
    const fs::path doc = site() / "downloads/latest.json";
    std::string text = read_text(doc);
    const std::size_t at = text.find(",\n  \"index\"");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t end = text.find("\n  }", at);
    ASSERT_NE(end, std::string::npos) << text;
    write_text(doc, text.erase(at, end + 4 - at));
    sign(doc);
  }
};

const std::set<std::string> kChanged = {"manifest.json", "lib/f03.js", "lib/f15.js"};

TEST(Range, AFolderWithoutAPatchFetchesOnlyTheEntriesItLacks) {
  RangeStage stage;
  ASSERT_TRUE(fs::exists(stage.index()));
  stage.serve();
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  stage.expectUpdated();
  // One request with one range for each entry that changed, answered in one.
  const auto zips = zipRequests(stage.nginx().access_log());
  ASSERT_EQ(zips.size(), 1u) << stage.nginx().access_log();
  EXPECT_EQ(zips[0].status, 206);
  EXPECT_EQ(zips[0].range, stage.rangesFor(kChanged));
  EXPECT_LT(zips[0].bytes, 2 * 6'000 + 4'000);
  EXPECT_THAT(stage.nginx().access_log(),
              HasSubstr("GET /downloads/morvika-extension-1.1.0.zip.index HTTP/1.1\" 200"));
  const std::string log = stage.log();
  EXPECT_THAT(log, HasSubstr("release 1.1.0: ranges, 3 of 22 files fetched, "));
  EXPECT_THAT(log, HasSubstr("no patch starts from"));
  EXPECT_FALSE(fs::exists(stage.data_dir() / "work"));
  EXPECT_FALSE(fs::exists(stage.data_dir() / "download"));
}

// The patch of a folder with a file changed by hand fails its tree check; the entries the
// folder lacks then come by ranges, the changed file among them.
TEST(Range, AFolderWithALocallyChangedFileTakesTheEntriesItLacks) {
  RangeStage stage;
  auto changed = stage.v10;
  changed["lib/f07.js"] = "changed here";
  stage.hold("1.0.0", changed);
  stage.serve();
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  stage.expectUpdated();
  const auto zips = zipRequests(stage.nginx().access_log());
  ASSERT_EQ(zips.size(), 1u) << stage.nginx().access_log();
  EXPECT_EQ(zips[0].range,
            stage.rangesFor({"manifest.json", "lib/f03.js", "lib/f07.js", "lib/f15.js"}));
  const std::string log = stage.log();
  EXPECT_THAT(log, HasSubstr("release 1.1.0: ranges, 4 of 22 files fetched, "));
  EXPECT_THAT(log, HasSubstr("the staged tree is not the release"));
}

TEST(Range, AServerThatWillNotAnswerSeveralRangesIsAskedOneAtATime) {
  RangeStage stage;
  stage.serve("max_ranges 1;");
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  stage.expectUpdated();
  const auto zips = zipRequests(stage.nginx().access_log());
  // The request for all three answered whole (and cut off), then one for each.
  ASSERT_EQ(zips.size(), 4u) << stage.nginx().access_log();
  EXPECT_EQ(zips[0].status, 200);
  EXPECT_EQ(zips[0].range, stage.rangesFor(kChanged));
  for (std::size_t i = 1; i < zips.size(); ++i) {
    EXPECT_EQ(zips[i].status, 206);
    EXPECT_THAT(zips[i].range, Not(HasSubstr(",")));
  }
  EXPECT_THAT(stage.log(), HasSubstr("release 1.1.0: ranges, 3 of 22 files fetched, "));
}

// nginx set to answer several ranges a request with 503 (as a field server did), Varnish's
// 416 and a rate limit's 429: the spans come one a request, the refusal said once.
TEST(Range, ARefusalOfSeveralRangesFallsBackToOneARequest) {
  for (int code : {503, 416, 429}) {
    SCOPED_TRACE(code);
    RangeStage stage;
    stage.serve(
        fmt::format("location ~ \\.zip$ {{ if ($http_range ~ \",\") {{ return {}; }} }}", code));
    const Exit e = stage.updater({"--background"});
    ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
    stage.expectUpdated();
    const auto zips = zipRequests(stage.nginx().access_log());
    ASSERT_EQ(zips.size(), 4u) << stage.nginx().access_log();
    EXPECT_EQ(zips[0].status, code);
    EXPECT_EQ(zips[0].range, stage.rangesFor(kChanged));
    for (std::size_t i = 1; i < zips.size(); ++i) {
      EXPECT_EQ(zips[i].status, 206);
      EXPECT_THAT(zips[i].range, Not(HasSubstr(",")));
    }
    const std::string log = stage.log();
    EXPECT_EQ(count(log, "release 1.1.0: "), 1) << log;
    EXPECT_THAT(log, HasSubstr("release 1.1.0: ranges, 3 of 22 files fetched, "));
    EXPECT_THAT(log,
                HasSubstr(fmt::format(
                    "4 requests, several ranges a request refused ({}), 1 request of ", code)));
  }
}

TEST(Range, WhatRangesCannotServeComesAsTheWholeZip) {
  struct Case {
    const char* what;
    std::function<void(RangeStage&)> change;
    std::string server;
    const char* why;  // in the log line
    int ranged;       // requests of the zip with a Range header before the whole zip
  };
  const Case cases[] = {
      {"a server that ignores ranges", [](RangeStage&) {}, "max_ranges 0;",
       "the server answers a range request with the whole file", 2},
      {"a server that refuses every range", [](RangeStage&) {},
       "location ~ \\.zip$ { if ($http_range != \"\") { return 503; } }",
       "several ranges a request refused (503), 2 requests of ", 2},
      {"an index with other bytes",
       [](RangeStage& s) {
         std::string index = read_text(s.index());
         index[index.size() / 2] ^= 1;
         write_text(s.index(), index);
       },
       "", "sha256", 0},
      {"a signed index naming a file outside the root",
       [](RangeStage& s) {
         s.editIndex([](std::string& text) {
           const std::size_t at = text.find(" lib/f03.js\n");
           ASSERT_NE(at, std::string::npos);
           text.replace(at, 11, " ../f03.js\n");
         });
       },
       "", "bad or repeated name \"../f03.js\"", 0},
      {"a signed index of another zip",
       [](RangeStage& s) {
         s.editIndex([](std::string& text) {
           text.replace(text.find("zip ") + 4, 64, std::string(64, '0'));
         });
       },
       "", "the index describes another zip", 0},
      {"an index gone from the server", [](RangeStage& s) { fs::remove(s.index()); }, "", "404", 0},
      {"a document without an index", [](RangeStage& s) { s.dropIndex(); }, "",
       "no patch starts from", 0},
      {"a folder that lacks most of the zip",
       [](RangeStage& s) {
         auto few = s.v10;
         std::erase_if(few, [](const auto& f) { return f.first.starts_with("lib/"); });
         s.hold("0.9.0", few);
       },
       "", "more than half", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeStage stage;
    c.change(stage);
    stage.serve(c.server);
    const Exit e = stage.updater({"--background"});
    ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
    stage.expectUpdated();
    const auto zips = zipRequests(stage.nginx().access_log());
    ASSERT_EQ(zips.size(), static_cast<std::size_t>(c.ranged) + 1) << stage.nginx().access_log();
    for (int i = 0; i < c.ranged; ++i)
      EXPECT_NE(zips[i].range, "");
    EXPECT_EQ(zips.back().status, 200);
    EXPECT_EQ(zips.back().range, "");
    EXPECT_EQ(zips.back().bytes, static_cast<long>(fs::file_size(stage.zip())));
    const std::string log = stage.log();
    EXPECT_EQ(count(log, "release 1.1.0: "), 1) << log;
    EXPECT_THAT(log, HasSubstr("release 1.1.0: whole zip: "));
    EXPECT_THAT(log, HasSubstr(c.why));
    EXPECT_FALSE(fs::exists(stage.data_dir() / "download"));
  }
}

// A zip on the server whose entry is not the one the index lists: the range path refuses the
// entry and the whole zip, not the signed one either, is refused too.
TEST(Range, AZipHoldingOtherBytesChangesNothing) {
  RangeStage stage;
  write_text(stage.zip(),
             testing::flip_byte(read_text(stage.zip()), stage.v11.at("lib/f15.js").substr(0, 32)));
  stage.serve();
  const Exit e = stage.updater({"--background"});
  EXPECT_NE(e.code, 0) << e.out << e.err << stage.log();
  stage.expectUntouched("0.9.0");
  const std::string log = stage.log();
  EXPECT_THAT(log, HasSubstr("\"lib/f15.js\" comes out other than listed"));
  EXPECT_THAT(log, HasSubstr("sha256"));
  const auto zips = zipRequests(stage.nginx().access_log());
  ASSERT_EQ(zips.size(), 2u);
  EXPECT_EQ(zips[0].status, 206);
  EXPECT_EQ(zips[1].status, 200);
}

// Entries fetched before a run was cut short are kept and not asked for again.
TEST(Range, ASecondRunContinuesTheCutRangeFetch) {
  RangeStage stage(60'000, 100'000);
  // One range a request, slowly: the run is cut between two of them.
  stage.serve("max_ranges 1; location ~ \\.zip$ { limit_rate 150k; }");
  const fs::path kept = stage.data_dir() / "download" / "ranges";
  std::set<std::string> had;
  {
    fs::create_directories(stage.root() / "first-run");
    Running first(MORVIKA_UPDATER_BIN, {"--background"}, stage.env(), stage.root() / "first-run");
    const auto whole = [&] {
      if (!fs::exists(kept)) return false;
      for (const auto& f : fs::directory_iterator(kept))
        if (!f.path().string().ends_with(".part")) return true;
      return false;
    };
    for (int i = 0; i < 1000 && !whole(); ++i)
      std::this_thread::sleep_for(5ms);
    ::kill(first.pid(), SIGKILL);
    first.finish();
    ASSERT_TRUE(fs::exists(kept)) << "no entry was fetched";
    for (const auto& f : fs::directory_iterator(kept)) {
      const std::string name = f.path().filename().string();
      if (base::sha256_hex(read_text(f.path())) == name) had.insert(name);
    }
  }
  stage.expectUntouched("0.9.0");
  std::set<std::string> rest;  // the changed entries not kept
  for (const std::string& name : kChanged) {
    const std::string bytes =
        name == "manifest.json" ? testing::extension_manifest("1.1.0") : stage.v11.at(name);
    if (!had.contains(base::sha256_hex(bytes))) rest.insert(name);
  }
  ASSERT_LT(rest.size(), kChanged.size());
  const std::size_t logged = stage.nginx().access_log().size();
  stage.serve();
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  stage.expectUpdated();
  const auto zips = zipRequests(stage.nginx().access_log().substr(logged));
  ASSERT_EQ(zips.size(), rest.empty() ? 0u : 1u);
  if (!rest.empty()) {
    EXPECT_EQ(zips[0].range, stage.rangesFor(rest));
  }
  EXPECT_THAT(stage.log(), HasSubstr(fmt::format("release 1.1.0: ranges, {} of 22 files fetched, ",
                                                 rest.size())));
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace morvika::e2e
