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

}  // namespace
}  // namespace morvika::e2e
