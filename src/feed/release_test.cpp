/*
 * Exercises the release documents end to end and at the decoder. LoadExt and LoadUpdater fetch a
 * body and its ".sig" from a local HTTPS server, signed by a key the fixture installs as the only
 * trusted one, while decode is driven directly with raw JSON. The cases pin which fields are
 * required and which malformed parts fail the whole document with a verify error. They also pin
 * which parts, the index and the retired list, are dropped while the rest still loads, and how
 * AssetKey folds platforms onto the four keys the cases expect.
 */
#include "feed/release.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "feed/signed.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/keys.hpp"

namespace {

using morvika::Sentinel;
using morvika::net::Client;
using morvika::testing::HttpsServer;
using morvika::testing::TestKey;
namespace feed = morvika::feed;

// Sixty-four characters, the length a sha256 field must have: the required-field cases fail with
// one character fewer or one more.
const std::string kDigest(64, 'a');

class Releases : public ::testing::Test {
 protected:
  // Every fixture test trusts only its freshly generated key; TearDown restores the built-in keys
  // so later tests see them again.
  void SetUp() override { feed::testing::SetPublicKeys({key.public_key}); }
  void TearDown() override { feed::testing::ResetPublicKeys(); }

  // Serves the body and its Base64 signature at path + ".sig", the pair the loaders fetch.
  void publish(const std::string& path, const std::string& body) {
    srv.serve(path, body);
    srv.serve(path + ".sig", key.sign_base64(body));
  }
  // Built on feed::ClientOptions, so requests pass CheckRedirect as they do in the program.
  Client client() { return Client(srv.client_options(feed::ClientOptions())); }

  TestKey key = TestKey::generate();
  HttpsServer srv;
};

TEST_F(Releases, LoadExtReadsTheSignedManifest) {
  // Unknown keys such as "extra" are ignored, and no rollout is given, so the default share
  // applies.
  publish("/downloads/latest.json", R"({
    "version": "1.3.0", "minVersion": "1.0", "file": "morvika-1.3.0.zip",
    "sha256": ")" + kDigest + R"(", "size": 123456, "releasedAt": "2025-03-01",
    "notes": ["a", "b"], "extra": {"ignored": true}
  })");
  Client checked = client();
  auto r = feed::LoadExt({}, checked);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "1.3.0");
  EXPECT_EQ(r->MinVersion, "1.0");
  EXPECT_EQ(r->File, "morvika-1.3.0.zip");
  EXPECT_EQ(r->Sha256, kDigest);
  EXPECT_EQ(r->Size, 123456);
  EXPECT_EQ(r->ReleasedAt, "2025-03-01");
  EXPECT_THAT(r->Notes, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(r->Rollout, 100) << "a document without a share goes to every install";
}

TEST_F(Releases, LoadExtChecksTheRequiredFields) {
  // Prefix of the error that every missing or malformed required field gives; the cases compare
  // with StartsWith, so only the leading text is fixed.
  const std::string required = "verify: latest.json 칸이 비었음";
  // Each pair is a document and the error prefix it must give, empty for success. In order the
  // cases are: keys matched without regard to case; a 63-character and a 65-character sha256;
  // version missing; file missing; file empty; a JSON null; size as a string and as a fraction;
  // truncated JSON; rollout at both bounds, just outside them and as a string; and a top-level
  // array.
  const std::pair<std::string, std::string> cases[] = {
      // Keys in other letter case load like the documented ones.
      {R"({"Version":"1.3","FILE":"x.zip","Sha256":")" + kDigest + "\"}", ""},
      {R"({"version":"1.3","file":"x.zip","sha256":")" + kDigest.substr(1) + "\"}", required},
      {R"({"version":"1.3","file":"x.zip","sha256":")" + kDigest + "a\"}", required},
      {R"({"file":"x.zip","sha256":")" + kDigest + "\"}", required},
      {R"({"version":"1.3","sha256":")" + kDigest + "\"}", required},
      {R"({"version":"1.3","file":"","sha256":")" + kDigest + "\"}", required},
      {"null", required},
      {R"({"version":"1.3","file":"x.zip","sha256":")" + kDigest + R"(","size":"12"})",
       "verify: 버전 정보를 읽지 못함: json: cannot unmarshal string into value of type int64"},
      {R"({"version":"1.3","file":"x.zip","sha256":")" + kDigest + R"(","size":1.5})",
       "verify: 버전 정보를 읽지 못함: json: cannot unmarshal number 1.5 into value of type "
       "int64"},
      {R"({"version":"1.3")", "verify: 버전 정보를 읽지 못함: "},
      // The share of a staged release: 0 to 100.
      {R"({"version":"1.3","file":"x.zip","rollout":0,"sha256":")" + kDigest + "\"}", ""},
      {R"({"version":"1.3","file":"x.zip","rollout":100,"sha256":")" + kDigest + "\"}", ""},
      {R"({"version":"1.3","file":"x.zip","rollout":101,"sha256":")" + kDigest + "\"}",
       "verify: latest.json rollout 101 이 0~100 밖"},
      {R"({"version":"1.3","file":"x.zip","rollout":-1,"sha256":")" + kDigest + "\"}",
       "verify: latest.json rollout -1 이 0~100 밖"},
      {R"({"version":"1.3","file":"x.zip","rollout":"50","sha256":")" + kDigest + "\"}",
       "verify: 버전 정보를 읽지 못함: "},
      {R"(["version"])", "verify: 버전 정보를 읽지 못함: "},
  };
  Client c = client();
  // Each case republishes the same path, so one client serves them all.
  for (const auto& [doc, want] : cases) {
    publish("/downloads/latest.json", doc);
    auto r = feed::LoadExt({}, c);
    if (want.empty()) {
      EXPECT_TRUE(r) << doc << ": " << r.error().text();
      continue;
    }
    // Every failure, whether a missing field or bad JSON, carries the verify sentinel.
    ASSERT_FALSE(r) << doc;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(want)) << doc;
    EXPECT_TRUE(is(r.error(), Sentinel::verify)) << doc;
  }
}

// A 503 keeps the network sentinel and the fetch layer's text. An updater document signed by an
// untrusted key fails with the signature mismatch rather than any field error.
TEST_F(Releases, FetchFailuresPassUnchanged) {
  Client c = client();
  srv.status("/downloads/latest.json", 503);
  auto ext = feed::LoadExt({}, c);
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().text(), "network: https://morvika.app/downloads/latest.json → 503");

  srv.serve("/downloads/updater.json", "{}");
  srv.serve("/downloads/updater.json.sig", TestKey::generate().sign_base64("{}"));
  auto upd = feed::LoadUpdater({}, c);
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().text(), "verify: 서명이 맞지 않음");
}

TEST_F(Releases, LoadUpdaterReadsPlatformAssets) {
  // notes:null leaves Notes empty, a null asset still creates its key with an empty Asset, and the
  // text after the closing brace is never parsed.
  publish("/downloads/updater.json", R"({"version":"1.1.0","releasedAt":"x","notes":null,
    "files":{"windows-amd64":{"url":"u/MorvikaUpdater.exe","sha256":"ab","size":42},
             "linux-amd64":null}} trailing text is not examined)");
  Client c = client();
  auto r = feed::LoadUpdater({}, c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "1.1.0");
  EXPECT_TRUE(r->Notes.empty());
  // Two entries, because the null linux-amd64 entry counts.
  ASSERT_EQ(r->Files.size(), 2u);
  const feed::Asset& win = r->Files.at("windows-amd64");
  EXPECT_EQ(win.URL, "u/MorvikaUpdater.exe");
  EXPECT_EQ(win.Sha256, "ab");
  EXPECT_EQ(win.Size, 42);
  EXPECT_EQ(r->Files.at("linux-amd64").URL, "");
}

TEST(DecodeUpdater, NullAndWrongTypes) {
  feed::UpdaterRelease empty;
  // A bare null decodes without error and leaves every field at its default.
  ASSERT_TRUE(feed::decode("null", empty));
  EXPECT_TRUE(empty.Version.empty());
  EXPECT_TRUE(empty.Files.empty());

  feed::UpdaterRelease bad;
  // A string where size wants an integer fails the whole document, and so does files given as a
  // list.
  auto r = feed::decode(R"({"files":{"darwin-universal":{"size":"1"}}})", bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), Sentinel::verify));
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("verify: 버전 정보를 읽지 못함: json: "));
  auto list = feed::decode(R"({"files":["x"]})", bad);
  EXPECT_FALSE(list);

  // Invalid UTF-8 reads as U+FFFD and a huge number under an unknown key is no fault; in a
  // known integer field it is.
  feed::UpdaterRelease odd;
  // The two bytes of a cut-off UTF-8 sequence come back as two U+FFFD, and 1e999 is accepted
  // because no field takes it.
  ASSERT_TRUE(feed::decode("{\"version\":\"2\",\"notes\":[\"\xe2\x82\"],\"x\":1e999}", odd));
  EXPECT_EQ(odd.Notes, std::vector<std::string>{"\uFFFD\uFFFD"});
  // 18446744073709551616 is 2^64, past any int64, so it fails in Size.
  EXPECT_FALSE(feed::decode(R"({"files":{"k":{"size":18446744073709551616}}})", bad));
}

// The index is read when it decodes; one that does not is no index, and the rest of the
// document still serves (the whole zip).
TEST(DecodeExt, IndexWhenItDecodes) {
  // A valid document head without its closing brace; each case appends its index text and the
  // brace.
  const std::string head = R"({"version":"1.3","file":"x.zip","sha256":")" + kDigest + "\"";
  struct Case {
    std::string index;
    std::string file;  // Index.File read
  };
  // The cases are a full index; keys in other letter case; no index; null; size as a string; a
  // list; and a duplicate key whose later value has a numeric file. Only the first two read a
  // File; the rest leave Index empty and still decode.
  const Case cases[] = {
      {R"(,"index":{"file":"/downloads/x.zip.index","sha256":"ab","size":12})",
       "/downloads/x.zip.index"},
      {R"(,"INDEX":{"File":"/downloads/x.zip.index"})", "/downloads/x.zip.index"},
      {"", ""},
      {R"(,"index":null)", ""},
      {R"(,"index":{"file":"/downloads/x.zip.index","size":"12"})", ""},
      {R"(,"index":["/downloads/x.zip.index"])", ""},
      {R"(,"index":{"file":"/a"},"index":{"file":7})", ""},
  };
  for (const Case& c : cases) {
    feed::ExtRelease r;
    ASSERT_TRUE(feed::decode(head + c.index + "}", r)) << c.index;
    EXPECT_EQ(r.Index.File, c.file) << c.index;
    EXPECT_EQ(r.Version, "1.3") << c.index;
  }
}

// The files earlier releases had: read when the list decodes, each path with its sha256
// digests; digests of another form are left out, and a list that does not decode retires
// nothing while the rest of the document still serves.
TEST(DecodeExt, RetiredFilesWhenTheyDecode) {
  // The same head as the index test, left open for the retired text and the rollout.
  const std::string head = R"({"version":"1.3","file":"x.zip","sha256":")" + kDigest + "\"";
  // A second well-formed digest, so that one path can keep two.
  const std::string other(64, 'b');
  using Retired = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string retired;
    Retired want;
  };
  // The cases are one path with two digests; absent; null; then three digests of which only c.js's
  // survives, since "AB" is too short and the other is full length but not hex, and paths left
  // with no digest vanish; a string instead of a list; a number in the list; a top-level list; and
  // a duplicate key whose later value does not decode. All but the first and fourth retire
  // nothing.
  const Case cases[] = {
      {R"(,"retired":{"_locales/en/messages.json":[")" + kDigest + R"(",")" + other + R"("]})",
       {{"_locales/en/messages.json", {kDigest, other}}}},
      {"", {}},
      {R"(,"retired":null)", {}},
      {R"(,"retired":{"a.js":["AB"],"b.js":[")" + kDigest.substr(1) + R"(x"],"c.js":[")" + kDigest +
           R"("]})",
       {{"c.js", {kDigest}}}},
      {R"(,"retired":{"a.js":")" + kDigest + R"("})", {}},
      {R"(,"retired":{"a.js":[7]})", {}},
      {R"(,"retired":[["a.js"]])", {}},
      {R"(,"retired":{"a.js":[")" + kDigest + R"("]},"retired":{"b.js":1})", {}},
  };
  for (const Case& c : cases) {
    feed::ExtRelease r;
    // rollout comes after retired, so reading 40 shows that a retired list that fails to decode
    // does not stop the fields after it.
    ASSERT_TRUE(feed::decode(head + c.retired + R"(,"rollout":40})", r)) << c.retired;
    EXPECT_EQ(r.Retired, c.want) << c.retired;
    EXPECT_EQ(r.Version, "1.3") << c.retired;
    EXPECT_EQ(r.Rollout, 40) << c.retired;
  }
}

// darwin maps to one universal build and windows to amd64 whatever the arch. Elsewhere arm64 gives
// linux-arm64, and every other pair, even 386, falls back to linux-amd64.
TEST(AssetKey, MapsPlatforms) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"darwin", "amd64", "darwin-universal"}, {"darwin", "arm64", "darwin-universal"},
      {"windows", "amd64", "windows-amd64"},   {"windows", "arm64", "windows-amd64"},
      {"linux", "arm64", "linux-arm64"},       {"freebsd", "arm64", "linux-arm64"},
      {"linux", "amd64", "linux-amd64"},       {"plan9", "386", "linux-amd64"},
  };
  for (const auto& [goos, goarch, want] : cases) {
    EXPECT_EQ(feed::AssetKey(goos, goarch), want) << goos << "/" << goarch;
  }
}

}  // namespace
