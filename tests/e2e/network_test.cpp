// The built updater on the networks users really have: behind a proxy, on a link too slow
// to finish in one run, and at a terminal that shows the download's progress.
#include <signal.h>
#include <sodium.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/pty.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Release v with a file of size random bytes: its zip is about as large.
void publish_large(Stage& stage, const std::string& v, std::size_t size) {
  std::string noise(size, '\0');
  randombytes_buf(noise.data(), noise.size());
  stage.publish_zip(v, testing::release_zip(v, {{"background.js", "// worker " + v + "\n"},
                                                {"assets/noise.bin", noise}}));
}

std::int64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// Body bytes nginx logged for each request of the release zip, with its status.
std::vector<std::pair<int, std::int64_t>> zip_requests(const std::string& log) {
  std::vector<std::pair<int, std::int64_t>> out;
  const std::regex line(R"re("GET /downloads/[^ ]+\.zip HTTP/1\.1" (\d+) (\d+))re");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.emplace_back(std::stoi((*it)[1]), std::stoll((*it)[2]));
  }
  return out;
}

TEST(Network, UpdatesThroughTheProxyTheEnvironmentNames) {
  Stage stage;
  stage.publish("1.1.0");
  stage.serve();
  const int port = stage.nginx().port();
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
    SCOPED_TRACE(name);
    stage.install("1.0.0");
    testing::ConnectProxy proxy({{std::string(settings::kSiteHost) + ":443", port},
                                 {std::string(settings::kCDNHost) + ":443", port}});
    auto env = stage.env();
    // No shortcut to the server: only the proxy knows where the hosts are.
    env.erase("MORVIKA_DEV_CONNECT_TO");
    env[name] = proxy.url();
    const Exit e = stage.updater({}, env);
    ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
    EXPECT_EQ(stage.ext_version(), "1.1.0");
    EXPECT_THAT(proxy.targets(), Not(IsEmpty()));
    for (const std::string& t : proxy.targets())
      EXPECT_EQ(t, std::string(settings::kSiteHost) + ":443");
  }
}

TEST(Network, NoProxyNamingTheHostsGoesDirect) {
  Stage stage;
  stage.publish("1.1.0");
  stage.serve();
  testing::ConnectProxy proxy({});
  auto env = stage.env();
  env["https_proxy"] = proxy.url();
  env["no_proxy"] = fmt::format("{},{}", settings::kSiteHost, settings::kCDNHost);
  const Exit e = stage.updater({}, env);
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  EXPECT_THAT(proxy.targets(), IsEmpty());
}

// A link too slow for one run: the first run is stopped half-way (as a kill, a sleep or a
// shut-down stops it), the second fetches only the rest and finishes the update.
TEST(Network, ASecondRunResumesTheDownload) {
  Stage stage;
  constexpr std::size_t kSize = 2'000'000;
  publish_large(stage, "1.1.0", kSize);
  stage.serve("location ~ \\.zip$ { limit_rate 400k; }");
  const fs::path partial = stage.data_dir() / "download" / "ext.zip.part";
  {
    fs::create_directories(stage.root() / "first-run");
    Running first(MORVIKA_UPDATER_BIN, {"--background"}, stage.env(), stage.root() / "first-run");
    for (int i = 0; i < 500 && size_or_zero(partial) < 600'000; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(size_or_zero(partial), 600'000) << "the download never got under way";
    ::kill(first.pid(), SIGKILL);
    first.finish();
  }
  const std::int64_t kept = size_or_zero(partial);
  EXPECT_LT(kept, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(stage.ext_version(), "1.0.0");

  stage.serve();  // the link is fast again
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(stage.data_dir() / "work"));

  const auto zips = zip_requests(stage.nginx().access_log());
  ASSERT_EQ(zips.size(), 2u) << stage.nginx().access_log();
  EXPECT_EQ(zips[1].first, 206);
  std::int64_t total = 0;
  for (const auto& z : zips)
    total += z.second;
  // About one copy in all: what the first run had not yet written to disk came again.
  const auto zip_size = static_cast<std::int64_t>(
      fs::file_size(stage.site() / "downloads" / "morvika-extension-1.1.0.zip"));
  EXPECT_EQ(zips[1].second, zip_size - kept);
  EXPECT_LT(total, zip_size + zip_size / 10);
}

TEST(Network, ProgressShowsOnATerminalOnlyAndIsCleared) {
  Stage stage;
  publish_large(stage, "1.1.0", 2'500'000);
  stage.serve("location ~ \\.zip$ { limit_rate 1m; }");
  // One drawing of the line, with the spaces that pad or blank it.
  const std::regex progress(R"([0-9.]+ (B|KiB|MiB) / [0-9.]+ MiB(  [0-9.]+ (B|KiB|MiB)/s)? *)");

  Pty term(MORVIKA_UPDATER_BIN, {}, stage.env());
  ASSERT_TRUE(term.wait_for("/s")) << term.screen();
  ASSERT_TRUE(term.wait_for("(Y/n) ")) << term.screen();
  term.type("n\n");
  term.finish();
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  // Without the progress texts, the screen is what a run on a fast link shows; the last one
  // was blanked out before the summary came.
  const std::string& screen = term.screen();
  std::smatch last;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), progress);
       it != std::sregex_iterator(); ++it) {
    last = *it;
  }
  ASSERT_FALSE(last.empty()) << screen;
  const std::string drawn = last.str();
  const std::size_t text = drawn.find_last_not_of(' ') + 1;
  EXPECT_GE(drawn.size() - text, text) << "not blanked: " << drawn;
  EXPECT_EQ(std::regex_replace(screen, progress, ""),
            "Checking for Morvika updates…\n" +
                fmt::format("· {}: v1.0.0 → v1.1.0\n", stage.ext().string()) +
                "Updated Morvika in 1 Chrome profile(s) to v1.1.0. The extension reloads within "
                "20 seconds.\nGet updates automatically from now on? (Y/n) n\n");

  // Output into a file, and the run log, never carry it.
  stage.install("1.0.0");
  const Exit e = stage.updater({});
  ASSERT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  EXPECT_THAT(e.out, Not(HasSubstr("MiB")));
  EXPECT_THAT(stage.log(), Not(HasSubstr("MiB")));
}

// nginx standing for a cache edge in front of the origin: a request for the signed pair
// without a query string gets the edge's copies (site/edge), one with a query string goes to
// the origin (site/downloads), as nginx's proxy_cache and Varnish key them by default.
const char* const kEdge =
    "location ~ ^/downloads/latest\\.json(\\.sig)?$ {\n"
    "  if ($args = \"\") { rewrite ^/downloads/(.*)$ /edge/$1 break; }\n"
    "}\n";

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Split pairs and an edge holding an older pair stop no run while the origin is consistent;
// an origin that is not consistent still fails once both were asked.
TEST(Network, ACacheHoldingAnotherPairStopsNoRun) {
  Stage stage;
  const fs::path docs = stage.site() / "downloads";
  stage.publish("1.1.0");
  const std::string oldDoc = testing::read_text(docs / "latest.json");
  const std::string oldSig = testing::read_text(docs / "latest.json.sig");
  const fs::path zip = stage.root() / "morvika-extension-1.2.0.zip";
  testing::write_text(zip, testing::release_zip("1.2.0", {{"background.js", "// worker 1.2.0\n"}}));
  const Exit pub =
      stage.release_tool("publish-ext", {"--zip", zip.string(), "--version", "1.2.0", "--notes",
                                         "n", "--released-at", "2026-03-02T08:15:30Z"});
  ASSERT_EQ(pub.code, 0) << pub.err;
  const std::string newDoc = testing::read_text(docs / "latest.json");
  const std::string newSig = testing::read_text(docs / "latest.json.sig");
  fs::create_directories(stage.site() / "edge");
  stage.serve(kEdge);

  struct Case {
    const char* what;
    std::string doc, sig;  // the edge's copies
  };
  // The last case meets the date of 1.2.0 already verified in "seen.json".
  const Case cases[] = {
      {"the new document with the old signature", newDoc, oldSig},
      {"the old document with the new signature", oldDoc, newSig},
      {"a second edge still holding the older pair", oldDoc, oldSig},
  };
  int asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_text(stage.site() / "edge/latest.json", c.doc);
    testing::write_text(stage.site() / "edge/latest.json.sig", c.sig);
    stage.install("1.0.0");
    const Exit e = stage.updater({"--background"});
    EXPECT_EQ(e.code, 0) << e.out << e.err << stage.log();
    EXPECT_EQ(stage.ext_version(), "1.2.0");
    const std::string log = stage.nginx().access_log();
    EXPECT_EQ(count_of(log, "GET /downloads/latest.json?fresh="), ++asked) << log;
    EXPECT_EQ(count_of(log, "GET /downloads/latest.json.sig?fresh="), asked) << log;
  }

  // The origin's own pair split: the run fails as before, having asked the origin too.
  testing::write_text(docs / "latest.json.sig", oldSig);
  testing::write_text(stage.site() / "edge/latest.json", newDoc);
  stage.install("1.0.0");
  const Exit e = stage.updater({"--background"});
  EXPECT_EQ(e.code, 2) << e.out << e.err << stage.log();
  EXPECT_EQ(stage.ext_version(), "1.0.0");
  EXPECT_THAT(stage.log(), HasSubstr("서명이 맞지 않음"));
  EXPECT_EQ(count_of(stage.nginx().access_log(), "GET /downloads/latest.json?fresh="), ++asked);
}

// An origin that gzips without Vary, once a cache holds the gzip copies: every answer comes
// compressed whether asked for or not (nginx's gzip_static always). The documents and the zip
// are read decoded; the range answers, compressed bytes, are refused for the whole zip.
TEST(Network, CompressedAnswersFromACacheAreRead) {
  Stage stage;
  stage.publish("1.1.0");
  const fs::path docs = stage.site() / "downloads";
  for (const char* name : {"latest.json", "latest.json.sig", "morvika-extension-1.1.0.zip"}) {
    testing::write_text(docs / (std::string(name) + ".gz"),
                        testing::gzip(testing::read_text(docs / name)));
  }
  stage.serve("location /downloads/ { gzip_static always; }");
  stage.install("1.0.0");
  const Exit e = stage.updater({"--background"});
  ASSERT_EQ(e.code, 0) << e.out << e.err << stage.log();
  EXPECT_EQ(stage.ext_version(), "1.1.0");
  EXPECT_EQ(testing::read_text(stage.ext() / "background.js"), "// worker 1.1.0\n");
}

// A document that names a zip the server does not have yet (uploaded first, or a cache that
// remembers the zip's absence) changes nothing and says so, as a network failure: the next
// run finds it, and nothing about the release failed to verify.
TEST(Network, AReleaseFileNotThereYetIsNoVerifyFailure) {
  Stage stage;
  stage.publish("1.1.0");
  const fs::path zip = stage.site() / "downloads/morvika-extension-1.1.0.zip";
  const fs::path away = stage.root() / "away.zip";
  fs::rename(zip, away);
  stage.serve();
  stage.install("1.0.0");
  const Exit e = stage.updater({"--background"});
  EXPECT_EQ(e.code, 6) << e.out << e.err << stage.log();
  EXPECT_EQ(stage.ext_version(), "1.0.0");
  EXPECT_THAT(stage.log(), HasSubstr("not available yet"));
  EXPECT_THAT(testing::read_text(stage.ext() / "morvika-updater.json"), HasSubstr("network-error"));

  fs::rename(away, zip);
  const Exit again = stage.updater({"--background"});
  EXPECT_EQ(again.code, 0) << again.out << again.err << stage.log();
  EXPECT_EQ(stage.ext_version(), "1.1.0");
}

}  // namespace
}  // namespace morvika::e2e
