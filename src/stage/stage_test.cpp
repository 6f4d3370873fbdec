/*
 * Tests for stage::fetch run against a local HTTPS server that serves the release zips. The
 * fixture builds a client from the server's options and a Transfer over that client and
 * feed::allowed_url. publish serves a zip and returns the release that announces it. Each test
 * calls fetch with the fixture's cleanup and staged, then checks the result, the staging folder
 * under data/work, the server's request counts and what cleanup leaves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "feed/signed.hpp"
#include "stage/stage.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace {

using namespace std::chrono_literals;
using morvika::Sentinel;
using morvika::feed::ExtRelease;
using morvika::net::Client;
using morvika::testing::HttpsServer;
using morvika::testing::TempDir;
using morvika::testing::ZipBuilder;
namespace fs = std::filesystem;

class Fetch : public ::testing::Test {
 protected:
  Fetch() {
    auto o = srv.client_options(morvika::feed::ClientOptions());
    o.timeout = 10s;
    client = std::make_unique<Client>(o);
    transfer = std::make_unique<morvika::net::Transfer>(
        morvika::net::Transfer{*client, morvika::feed::allowed_url, {}});
  }

  // Publishes zip at /downloads/<name> and returns the release that announces it.
  ExtRelease publish(const std::string& name, const std::string& zip, std::string version) {
    srv.serve("/downloads/" + name, zip);
    ExtRelease r;
    r.Version = std::move(version);
    r.File = "downloads/" + name;
    r.Sha256 = morvika::base::sha256_hex(zip);
    return r;
  }

  // Passes resolve only when a test gives one, so that otherwise the header's default
  // feed::ResolveURL applies; sources and noted stay empty.
  morvika::Result<std::string> fetch(const ExtRelease& r,
                                     const morvika::stage::Resolve& resolve = {}) {
    if (resolve)
      return morvika::stage::fetch({}, *transfer, r, data.str(), cleanup, staged, {}, {}, resolve);
    return morvika::stage::fetch({}, *transfer, r, data.str(), cleanup, staged);
  }

  HttpsServer srv;
  TempDir data;
  std::unique_ptr<Client> client;
  std::unique_ptr<morvika::net::Transfer> transfer;
  std::function<void()> cleanup;
  morvika::stage::Staged staged;
  // The staging folder that fetch makes under dataDir and that cleanup removes.
  const fs::path work = data.path() / "work";
};

TEST_F(Fetch, StagesTheReleaseAndCleansUp) {
  // Left beforehand to show that fetch empties the staging folder before it stages anything.
  morvika::testing::write_text(work / "stale.txt", "left by an earlier run");
  const ExtRelease rel =
      publish("morvika-1.3.0.zip", morvika::testing::release_zip("1.3.0", {{"js/app.js", "code"}}),
              "1.3.0");
  // With no patches and no index, fetch goes straight to the whole zip.
  auto root = fetch(rel);
  ASSERT_TRUE(root) << root.error().text();
  // The zip unpacks under work/x, and the returned root is the extension folder inside it.
  EXPECT_EQ(*root, (work / "x" / "morvika-extension").string());
  EXPECT_EQ(morvika::testing::read_text(work / "x" / "morvika-extension" / "js" / "app.js"),
            "code");
  EXPECT_FALSE(fs::exists(work / "ext.zip")) << "unpacked, the archive is removed";
  EXPECT_FALSE(fs::exists(work / "stale.txt"));
  // The whole zip is asked for exactly once.
  EXPECT_EQ(srv.requests("/downloads/morvika-1.3.0.zip"), 1);
  ASSERT_TRUE(cleanup);
  cleanup();
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(data.path()));
  // A second call finds no folder and must still do no harm.
  cleanup();  // nothing left to remove
}

TEST_F(Fetch, UnpackedExtensionMustBeOursAtTheAnnouncedVersion) {
  const struct {
    std::string zip;
    std::string announced;
    std::string want;
  } cases[] = {
      // Equal as versions, different as text.
      {morvika::testing::release_zip("1.3.0"), "1.3",
       "verify: 새 판 버전 1.3.0 가 latest.json 1.3 와 다름"},
      {morvika::testing::release_zip("1.4"), "1.3",
       "verify: 새 판 버전 1.4 가 latest.json 1.3 와 다름"},
      // Without the marker the release is named as not ours, before any of the browser's
      // rules; with it, the first rule it breaks speaks.
      {ZipBuilder().file("morvika-extension/manifest.json", R"({"version":"1.3"})").bytes(), "1.3",
       "verify: 새 판 manifest.json 에 Morvika 키가 없음"},
      {ZipBuilder()
           .file(
               "morvika-extension/manifest.json",
               R"({"version":"1.3","key":")" + std::string(morvika::testing::kExtensionKey) + "\"}")
           .bytes(),
       "1.3", "verify: 브라우저가 읽지 않을 새 판 (규칙 manifest_version): missing"},
  };
  // Each case is published under its own file name, so the server's paths never collide across
  // cases.
  int n = 0;
  for (const auto& tc : cases) {
    const ExtRelease rel = publish("r" + std::to_string(n++) + ".zip", tc.zip, tc.announced);
    auto root = fetch(rel);
    ASSERT_FALSE(root) << tc.want;
    EXPECT_EQ(root.error().text(), tc.want);
    EXPECT_TRUE(is(root.error(), Sentinel::verify));
    // cleanup runs between cases, because every fetch first clears the work folder.
    cleanup();
    EXPECT_FALSE(fs::exists(work));
  }
}

TEST_F(Fetch, FailuresOfEachStepPassUnchanged) {
  const std::string zip = morvika::testing::release_zip("1.3");
  ExtRelease rel = publish("ok.zip", zip, "1.3");

  // A host-relative address leads to another host, and the default resolver refuses it with its
  // own verify error.
  rel.File = "//evil.example/ok.zip";
  auto resolve = fetch(rel);
  ASSERT_FALSE(resolve);
  EXPECT_EQ(resolve.error().text(), "verify: 허용 안 된 주소 evil.example");

  rel.File = "downloads/missing.zip";
  auto download = fetch(rel);
  ASSERT_FALSE(download);
  // A 404 counts as a network failure of the "not available yet" kind, and the partial archive is
  // not left in work.
  EXPECT_EQ(download.error().text(),
            "network: not available yet: \"https://morvika.app/downloads/missing.zip\" → 404");
  EXPECT_FALSE(fs::exists(work / "ext.zip"));

  // The digest is taken from these same bytes, so the download passes its check and only the
  // unpacking fails.
  const ExtRelease junk = publish("junk.zip", "this is not a zip archive", "1.3");
  auto extract = fetch(junk);
  ASSERT_FALSE(extract);
  EXPECT_THAT(extract.error().text(), ::testing::StartsWith("verify: zip 을 열지 못함: "));

  // A 503 keeps the network sentinel but carries no "not available yet" wording.
  srv.status("/downloads/busy.zip", 503);
  rel.File = "downloads/busy.zip";
  auto busy = fetch(rel);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "network: 503");
  ASSERT_TRUE(cleanup);
  cleanup();
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(Fetch, ResolveURLIsReplaceable) {
  const std::string zip = morvika::testing::release_zip("2.0");
  srv.serve("/cdn/2.0.zip", zip);
  ExtRelease rel;
  rel.Version = "2.0";
  rel.File = "ignored";
  rel.Sha256 = morvika::base::sha256_hex(zip);
  std::string seen;
  // The replaced resolver receives the release's File unchanged, and the address it returns is the
  // one downloaded.
  auto root = fetch(rel, [&](std::string_view file) -> morvika::Result<std::string> {
    seen = file;
    return "https://dl.morvika.app/cdn/2.0.zip";
  });
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(seen, "ignored");
}

// The way the release came is reported, not logged here; why the whole zip serves is told
// before the zip is asked for, so a long download never hides it.
TEST_F(Fetch, ReportsTheWayTheReleaseCame) {
  ExtRelease rel = publish("ok.zip", morvika::testing::release_zip("1.3"), "1.3");
  auto root = fetch(rel);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(staged.way, morvika::stage::Way::kWholeZip);
  EXPECT_EQ(staged.note, "") << "a release offering nothing else needs no word";

  // This patch has no tree digest, so viaPatch fails before any download, and its reason becomes
  // the note for the whole zip.
  rel.Patches.push_back({});
  rel.Patches.back().From = "1.2";
  std::vector<std::pair<std::string, int>> heard;
  // The noted callback is passed explicitly here, and it hears each note as soon as the note is
  // set.
  root = morvika::stage::fetch({}, *transfer, rel, data.str(), cleanup, staged, {},
                               [&](const morvika::stage::Staged& s) {
                                 // Records the zip's request count when the note arrives; a count
                                 // of 1 means only the first test step had asked for the zip, so
                                 // the note came before this download.
                                 heard.emplace_back(s.note, srv.requests("/downloads/ok.zip"));
                               });
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(staged.way, morvika::stage::Way::kWholeZip);
  EXPECT_EQ(staged.note, "release 1.3: whole zip: the release names no tree digest");
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, int>>{{staged.note, 1}}));
  EXPECT_EQ(srv.requests("/downloads/ok.zip"), 2);
}

TEST_F(Fetch, StagingThatCannotBeMadeIsAWriteFailure) {
  // A file stands where dataDir should be, so making dataDir/work fails.
  const std::string file = data.sub("not-a-folder");
  morvika::testing::write_text(file, "x");
  const ExtRelease rel = publish("ok.zip", morvika::testing::release_zip("1.3"), "1.3");
  auto root = morvika::stage::fetch({}, *transfer, rel, file, cleanup, staged);
  ASSERT_FALSE(root);
  EXPECT_TRUE(is(root.error(), Sentinel::write)) << root.error().text();
  EXPECT_THAT(root.error().text(), ::testing::StartsWith("write: "));
  // The failure comes before any download, so the server sees no connection, yet cleanup is still
  // set.
  EXPECT_EQ(srv.connections(), 0);
  ASSERT_TRUE(cleanup);
  cleanup();
}

}  // namespace
