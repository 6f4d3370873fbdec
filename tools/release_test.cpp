#include "tools/release.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/extract.hpp"
#include "archive/patch.hpp"
#include "archive/zipindex.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "extcheck/extcheck.hpp"
#include "extcheck/version.hpp"
#include "feed/release.hpp"
#include "feed/signed.hpp"
#include "stage/stage.hpp"
#include "sys/fs.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/release_cases.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"
#include "tools/keyfile.hpp"
#include "tools/publish.hpp"
#include "tools/reloadcheck.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

extern char** environ;

namespace morvika::maker {
namespace {

namespace fs = std::filesystem;
using morvika::testing::read_text;
using morvika::testing::TempDir;
using morvika::testing::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSource = MORVIKA_SOURCE_DIR;

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = Main(args, out, err);
  return {code, out.str(), err.str()};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The committed TEST-ONLY key, which dev builds trust, copied with the permission the tool
// insists on.
std::string fixture_key(const TempDir& dir) {
  const std::string path = dir.sub("signing.key");
  write_text(path, read_text(kSource + "/tests/fixtures/TEST-ONLY-signing-key.txt"));
  ::chmod(path.c_str(), 0600);
  return path;
}

std::string sha256_of(std::string_view bytes) {
  return base::sha256_hex(bytes);
}

TEST(Keygen, WritesAPrivateKeyFileAndPrintsOnlyThePublicKey) {
  TempDir dir;
  const std::string key = dir.sub("maker.key");
  const Ran r = run({"keygen", "--out", key});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(mode_of(key), 0600u);

  auto loaded = load_key_file(key);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(r.out, loaded->public_base64() + "\n");
  const std::string secret = read_text(key);
  EXPECT_EQ(unbase64(secret)->size(), 32u);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret.substr(0, 20))));
  // The printed text is what the updater's key list accepts.
  const std::string_view text = std::string_view(r.out).substr(0, r.out.size() - 1);
  EXPECT_EQ(feed::mustKeys(std::span(&text, 1)).at(0), loaded->public_key());

  // A second keygen never replaces an existing key.
  const Ran again = run({"keygen", "--out", key});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  EXPECT_EQ(read_text(key), secret);
}

TEST(Sign, WritesASignatureTheUpdaterAcceptsAndRefusesAReadableKey) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const std::string doc = dir.sub("latest.json");
  write_text(doc, "{\"version\": \"1.0.0\"}\n");

  const Ran r = run({"sign", "--key", key, doc});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string sig = read_text(doc + ".sig");
  EXPECT_EQ(sig.size(), 89u);  // 88 Base64 characters and a line feed
  EXPECT_EQ(sig.back(), '\n');
  // Signed with the TEST-ONLY key, which this build trusts: no warning.
  EXPECT_TRUE(feed::Verify(read_text(doc), sig, feed::PublicKeys()));
  EXPECT_EQ(r.err, "");

  struct Case {
    unsigned mode;
    int code;
  };
  for (const Case c : {Case{0600, 0}, Case{0400, 0}, Case{0640, 1}, Case{0604, 1}, Case{0644, 1}}) {
    ::chmod(key.c_str(), c.mode);
    fs::remove(doc + ".sig");
    const Ran s = run({"sign", "--key", key, doc});
    EXPECT_EQ(s.code, c.code) << std::oct << c.mode;
    if (c.code != 0) {
      EXPECT_THAT(s.err, HasSubstr("can be read by group or others"));
      EXPECT_FALSE(fs::exists(doc + ".sig"));
    }
  }
}

TEST(Sign, WarnsWhenTheBuildDoesNotTrustTheKey) {
  TempDir dir;
  const std::string key = dir.sub("other.key");
  ASSERT_EQ(run({"keygen", "--out", key}).code, 0);
  write_text(dir.sub("doc"), "x");
  const Ran r = run({"sign", "--key", key, dir.sub("doc")});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("does not trust the signing key"));
}

TEST(PublishExt, WritesTheReleaseAsTheServerServesIt) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const std::string zip_bytes = testing::release_zip("1.1.0", {{"background.js", "// new\n"}});
  write_text(dir.sub("morvika-extension-1.1.0.zip"), zip_bytes);

  const Ran r =
      run({"publish-ext", "--key", key, "--zip", dir.sub("morvika-extension-1.1.0.zip"),
           "--version", "1.1.0", "--min-version", "1.0.0", "--notes", "Faster start", "--notes",
           "<b>&</b>", "--released-at", "2026-03-01T08:15:30Z", "--out", dir.sub("site")});
  ASSERT_EQ(r.code, 0) << r.err;

  const fs::path downloads = dir.path() / "site" / "downloads";
  EXPECT_EQ(read_text(downloads / "morvika-extension-1.1.0.zip"), zip_bytes);
  const std::string doc = read_text(downloads / "latest.json");
  const std::string index = read_text(downloads / "morvika-extension-1.1.0.zip.index");
  EXPECT_EQ(
      doc, fmt::format(R"({{
  "version": "1.1.0",
  "minVersion": "1.0.0",
  "file": "/downloads/morvika-extension-1.1.0.zip",
  "sha256": "{}",
  "size": {},
  "releasedAt": "2026-03-01T08:15:30Z",
  "notes": [
    "Faster start",
    "\u003cb\u003e\u0026\u003c/b\u003e"
  ],
  "tree": "{}",
  "patches": [],
  "index": {{
    "file": "/downloads/morvika-extension-1.1.0.zip.index",
    "sha256": "{}",
    "size": {}
  }},
  "rollout": 100
}}
)",
                       sha256_of(zip_bytes), zip_bytes.size(),
                       archive::treeDigest(
                           {{"background.js", 7, sha256_of("// new\n")},
                            {"manifest.json",
                             static_cast<std::int64_t>(testing::extension_manifest("1.1.0").size()),
                             sha256_of(testing::extension_manifest("1.1.0"))}}),
                       sha256_of(index), index.size()));
  // The index lists every file with the entry that holds it, each read back from the zip.
  const auto listed = archive::readIndex(index, archive::kUnpackBudget);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->zipSha256, sha256_of(zip_bytes));
  EXPECT_EQ(listed->zipSize, static_cast<std::int64_t>(zip_bytes.size()));
  EXPECT_EQ(listed->root, "morvika-extension");
  std::vector<std::string> files;
  for (const archive::IndexEntry& e : listed->entries) {
    files.push_back(e.path);
    const auto file = archive::entryFile(
        e, listed->root, std::string_view(zip_bytes).substr(e.offset, e.end() - e.offset));
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(e.method, 8);
  }
  EXPECT_THAT(files, ::testing::UnorderedElementsAre("background.js", "manifest.json"));
  EXPECT_TRUE(feed::Verify(doc, read_text(downloads / "latest.json.sig"), feed::PublicKeys()));
  feed::ExtRelease back;
  ASSERT_TRUE(feed::decode(doc, back));
  EXPECT_EQ(*feed::ResolveURL(back.File),
            fmt::format("https://{}/downloads/morvika-extension-1.1.0.zip", settings::kSiteHost));
}

// Each release published into a site gets patches from the ones before it; the documents
// stay readable by an updater that knows none of the new keys.
TEST(PublishExt, PatchesFromTheLatestEarlierReleases) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const std::string shared = testing::noise_bytes(100'000);
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0"}) {
    const std::string zip = dir.sub(fmt::format("morvika-extension-{}.zip", v));
    write_text(zip, testing::release_zip(v, {{"shared.txt", shared}, {"v.txt", v}}));
    const Ran r = run({"publish-ext", "--key", key, "--zip", zip, "--version", v, "--released-at",
                       "2026-03-01T08:15:30Z", "--out", dir.sub("site")});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const fs::path downloads = dir.path() / "site" / "downloads";
  const std::string doc = read_text(downloads / "latest.json");
  feed::ExtRelease back;
  ASSERT_TRUE(feed::decode(doc, back));
  std::vector<std::string> froms;
  for (const feed::Patch& p : back.Patches) {
    froms.push_back(p.From);
    const std::string bytes = read_text(downloads / ("patches/" + p.From + "-to-1.4.0.patch"));
    EXPECT_EQ(p.File, "/downloads/patches/" + p.From + "-to-1.4.0.patch");
    EXPECT_EQ(p.Sha256, sha256_of(bytes));
    EXPECT_EQ(p.Size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_LT(p.Size, 2000);
  }
  EXPECT_THAT(froms, ::testing::ElementsAre("1.3.0", "1.2.0", "1.1.0"));
  EXPECT_EQ(back.Tree.size(), 64u);
  EXPECT_EQ(back.Index.File, "/downloads/morvika-extension-1.4.0.zip.index");
  EXPECT_EQ(read_text(dir.path() / "site/releases/order.txt"),
            "1.0.0\n1.1.0\n1.2.0\n1.3.0\n1.4.0\n");

  // What an updater that knows only the first keys reads of it.
  std::string version, file, sha;
  std::int64_t size = 0;
  namespace json = base::json;
  ASSERT_TRUE(json::decode(doc, json::Trailing::ignore,
                           {{"version", json::into(version)},
                            {"file", json::into(file)},
                            {"sha256", json::into(sha)},
                            {"size", json::into(size)}}));
  EXPECT_EQ(version, "1.4.0");
  EXPECT_EQ(file, "/downloads/morvika-extension-1.4.0.zip");
}

// Each document lists what the earlier releases had and this one lacks, with every digest the
// file had in them: a folder still holding such bytes of any earlier release can drop them.
TEST(PublishExt, RetiresTheFilesEarlierReleasesHadAndThisOneLacks) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  using Retired = std::map<std::string, std::vector<std::string>>;
  const auto sums = [](std::initializer_list<std::string_view> texts) {
    std::vector<std::string> out;
    for (std::string_view t : texts)
      out.push_back(sha256_of(t));
    std::ranges::sort(out);
    return out;
  };
  struct Step {
    const char* version;
    std::map<std::string, std::string> files;
    Retired want;
  };
  const Step steps[] = {
      {"1.0.0", {{"old.js", "old 1"}, {"back.js", "back 1"}, {"lib/gone.js", "gone"}}, {}},
      // back.js leaves; old.js changes.
      {"1.1.0", {{"old.js", "old 2"}, {"lib/gone.js", "gone"}}, {{"back.js", sums({"back 1"})}}},
      // back.js comes back, so it is no longer retired; old.js and lib/gone.js leave.
      {"1.2.0",
       {{"back.js", "back 2"}},
       {{"lib/gone.js", sums({"gone"})}, {"old.js", sums({"old 1", "old 2"})}}},
  };
  const fs::path downloads = dir.path() / "site" / "downloads";
  for (const Step& step : steps) {
    const std::string zip = dir.sub(fmt::format("morvika-extension-{}.zip", step.version));
    write_text(zip, testing::release_zip(step.version, step.files));
    const Ran r = run({"publish-ext", "--key", key, "--zip", zip, "--version", step.version,
                       "--released-at", "2026-03-01T08:15:30Z", "--out", dir.sub("site")});
    ASSERT_EQ(r.code, 0) << step.version << ": " << r.err;
    const std::string doc = read_text(downloads / "latest.json");
    feed::ExtRelease back;
    ASSERT_TRUE(feed::decode(doc, back));
    EXPECT_EQ(back.Retired, step.want) << step.version;
    EXPECT_EQ(doc.find("\"retired\"") != std::string::npos, !step.want.empty()) << step.version;
    // The rollout share stays the last key: the tool edits it in place.
    EXPECT_TRUE(doc.ends_with("\"rollout\": 100\n}\n")) << doc;
    // An updater that knows none of the list reads the rest as before.
    std::string version, sha;
    namespace json = base::json;
    ASSERT_TRUE(json::decode(doc, json::Trailing::ignore,
                             {{"version", json::into(version)}, {"sha256", json::into(sha)}}));
    EXPECT_EQ(version, step.version);
  }
}

// A zip whose files are not each one entry of their own name gets no index: the updaters
// take it whole.
TEST(PublishExt, AZipWithANameTwiceGetsNoIndex) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const std::string zip = dir.sub("morvika-extension-1.1.0.zip");
  write_text(zip, testing::ZipBuilder()
                      .file("morvika-extension/manifest.json", testing::extension_manifest("1.1.0"))
                      .file("morvika-extension/a.js", "first")
                      .file("morvika-extension/a.js", "second")
                      .bytes());
  const Ran r = run(
      {"publish-ext", "--key", key, "--zip", zip, "--version", "1.1.0", "--out", dir.sub("site")});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path downloads = dir.path() / "site" / "downloads";
  EXPECT_FALSE(fs::exists(downloads / "morvika-extension-1.1.0.zip.index"));
  feed::ExtRelease back;
  ASSERT_TRUE(feed::decode(read_text(downloads / "latest.json"), back));
  EXPECT_EQ(back.Index.File, "");
  EXPECT_EQ(back.Tree.size(), 64u);
}

TEST(PublishExt, RefusesWhatEveryUpdaterWouldReject) {
  using testing::ZipBuilder;
  struct Case {
    const char* name;
    std::string zip;
    const char* version;
    const char* says;
  };
  const std::string manifest_1_0 = testing::extension_manifest("1.0");
  const Case cases[] = {
      {"version not byte-for-byte equal", testing::release_zip("1.3.0"), "1.3",
       "says version \"1.3.0\""},
      {"not a manifest the browser loads",
       ZipBuilder().file("morvika-extension/manifest.json", R"({"version": "1.0"})").bytes(), "1.0",
       "the browser would not load ext.zip (rule manifest_version): missing"},
      {"entry escaping the folder",
       ZipBuilder()
           .file("morvika-extension/manifest.json", manifest_1_0)
           .file("../evil", "x")
           .bytes(),
       "1.0", "would not unpack"},
      {"symbolic link",
       ZipBuilder()
           .file("morvika-extension/manifest.json", manifest_1_0)
           .symlink("morvika-extension/l", "/etc")
           .bytes(),
       "1.0", "would not unpack"},
      {"no root folder", ZipBuilder().file("manifest.json", manifest_1_0).bytes(), "1.0",
       "would not unpack"},
      {"not a zip", "PK but not really", "1.0", "would not unpack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string key = fixture_key(dir);
    write_text(dir.sub("ext.zip"), c.zip);
    const Ran r = run({"publish-ext", "--key", key, "--zip", dir.sub("ext.zip"), "--version",
                       c.version, "--out", dir.sub("site")});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("release refused"));
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_FALSE(fs::exists(dir.path() / "site"));
  }
}

// The version a case's manifest names, as the maker would announce it.
std::string announced(const std::string& manifest) {
  const std::string tag = "\"version\": \"";
  const auto at = manifest.find(tag);
  if (at == std::string::npos) return "1";
  const auto from = at + tag.size();
  return manifest.substr(from, manifest.find('"', from) - from);
}

TEST(PublishExt, RefusesWhatTheBrowserWouldNotLoadNamingTheRule) {
  for (const auto& tc : testing::release_cases()) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    const std::string key = fixture_key(dir);
    const fs::path folder = dir.path() / "ext";
    write_text(folder / "manifest.json", tc.manifest);
    testing::ZipBuilder z;
    z.file("morvika-extension/manifest.json", tc.manifest);
    for (const auto& [rel, text] : tc.files) {
      write_text(folder / rel, text);
      z.file("morvika-extension/" + rel, text);
    }
    write_text(dir.sub("ext.zip"), z.bytes());
    const std::string version = announced(tc.manifest);
    // An archive made by hand, as another tool would make it.
    const Ran published = run({"publish-ext", "--key", key, "--zip", dir.sub("ext.zip"),
                               "--version", version, "--out", dir.sub("site")});
    const Ran packed = run({"pack-ext", folder.string(), "--out", dir.sub("packed.zip")});
    if (tc.rule.empty()) {
      // A version the tool refuses as a flag (it is not the browser's form) never gets here.
      EXPECT_EQ(published.code, 0) << published.err;
      EXPECT_EQ(packed.code, 0) << packed.err;
      continue;
    }
    const std::string says = fmt::format("(rule {})", tc.rule);
    if (!extcheck::validVersion(version)) {
      EXPECT_EQ(published.code, 2) << "the flag is refused first";
    } else {
      EXPECT_EQ(published.code, 1);
      EXPECT_THAT(published.err, HasSubstr("the browser would not load ext.zip " + says));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "site"));
    EXPECT_EQ(packed.code, 1);
    EXPECT_THAT(packed.err,
                HasSubstr("the browser would not load " + folder.string() + " " + says));
    EXPECT_FALSE(fs::exists(dir.path() / "packed.zip"));
  }
}

TEST(Rollout, PublishesToAShareAndChangesItWithoutTouchingTheArchive) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const std::string zip = testing::release_zip("1.1.0");
  write_text(dir.sub("ext.zip"), zip);
  ASSERT_EQ(
      run({"publish-ext", "--key", key, "--zip", dir.sub("ext.zip"), "--version", "1.1.0",
           "--rollout", "10", "--released-at", "2026-03-01T08:00:00Z", "--out", dir.sub("site")})
          .code,
      0);
  const fs::path downloads = dir.path() / "site" / "downloads";
  const auto rollout_of = [&] {
    feed::ExtRelease r;
    EXPECT_TRUE(feed::decode(read_text(downloads / "latest.json"), r));
    EXPECT_TRUE(feed::Verify(read_text(downloads / "latest.json"),
                             read_text(downloads / "latest.json.sig"), feed::PublicKeys()));
    return r.Rollout;
  };
  EXPECT_EQ(rollout_of(), 10);

  Ran r = run({"rollout", "--key", key, "--out", dir.sub("site"), "50", "--released-at",
               "2026-03-02T08:00:00Z"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("the release now reaches 50% of installs"));
  EXPECT_EQ(rollout_of(), 50);
  EXPECT_THAT(read_text(downloads / "latest.json"), HasSubstr("2026-03-02T08:00:00Z"));
  EXPECT_EQ(read_text(downloads / "ext.zip"), zip);

  r = run({"rollout", "--key", key, "--out", dir.sub("site"), "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("halted the release"));
  EXPECT_EQ(rollout_of(), 0);

  for (const char* bad : {"101", "-1", "5.5", "ten"}) {
    EXPECT_EQ(run({"rollout", "--key", key, "--out", dir.sub("site"), bad}).code, 2) << bad;
    EXPECT_EQ(run({"publish-ext", "--key", key, "--zip", dir.sub("ext.zip"), "--version", "1.1.0",
                   "--rollout", bad, "--out", dir.sub("other")})
                  .code,
              2)
        << bad;
  }
  EXPECT_EQ(rollout_of(), 0);
}

TEST(Resign, CarriesTheReleaseForwardWithALaterTimeOnly) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  write_text(dir.sub("ext.zip"), testing::release_zip("1.1.0"));
  ASSERT_EQ(
      run({"publish-ext", "--key", key, "--zip", dir.sub("ext.zip"), "--version", "1.1.0",
           "--notes", "<b>", "--released-at", "2026-03-01T08:15:30Z", "--out", dir.sub("site")})
          .code,
      0);
  const fs::path doc = dir.path() / "site" / "downloads" / "latest.json";
  const std::string before = read_text(doc);

  const Ran r = run({"resign", "--key", key, "--out", dir.sub("site"), "latest.json",
                     "--released-at", "2026-04-01T00:00:00Z"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string want = before;
  want.replace(want.find("2026-03-01T08:15:30Z"), 20, "2026-04-01T00:00:00Z");
  EXPECT_EQ(read_text(doc), want);
  std::string sig_path = doc.string() + ".sig";
  EXPECT_TRUE(feed::Verify(read_text(doc), read_text(sig_path), feed::PublicKeys()));

  for (const char* when : {"2026-04-01T00:00:00Z", "2026-03-31T00:00:00Z"}) {
    const Ran older = run(
        {"resign", "--key", key, "--out", dir.sub("site"), "latest.json", "--released-at", when});
    EXPECT_EQ(older.code, 1) << when;
    EXPECT_THAT(older.err, HasSubstr("must be later than the document's 2026-04-01T00:00:00Z"));
  }
  // Only a document this key signed is carried forward.
  write_text(doc, read_text(doc) + " ");
  const Ran tampered = run({"resign", "--key", key, "--out", dir.sub("site"), "latest.json"});
  EXPECT_EQ(tampered.code, 1);
  EXPECT_THAT(tampered.err, HasSubstr("is not signed by this key"));
  EXPECT_EQ(run({"resign", "--key", key, "--out", dir.sub("site"), "other.json"}).code, 1);
}

// A maker halting or re-signing a release within the second of publishing it is not refused:
// the document's time moves a second on, as far as the clock's own margin allows.
TEST(Resign, RightAfterPublishingMovesTheTimeASecondOn) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  write_text(dir.sub("ext.zip"), testing::release_zip("1.1.0"));
  // Dated a minute ahead: the clock has not passed it for any of the steps below.
  const auto published =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
      std::chrono::minutes(1);
  ASSERT_EQ(run({"publish-ext", "--key", key, "--zip", dir.sub("ext.zip"), "--version", "1.1.0",
                 "--released-at", base::rfc3339_local(published), "--out", dir.sub("site")})
                .code,
            0);
  const fs::path doc = dir.path() / "site" / "downloads" / "latest.json";
  const auto dated = [&] {
    feed::ExtRelease r;
    EXPECT_TRUE(feed::decode(read_text(doc), r));
    EXPECT_TRUE(feed::Verify(read_text(doc), read_text(doc.string() + ".sig"), feed::PublicKeys()));
    return base::parse_rfc3339(r.ReleasedAt).value_or(std::chrono::system_clock::time_point{});
  };
  Ran r = run({"rollout", "--key", key, "--out", dir.sub("site"), "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dated(), published + std::chrono::seconds(1));
  r = run({"resign", "--key", key, "--out", dir.sub("site"), "latest.json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dated(), published + std::chrono::seconds(2));
  EXPECT_THAT(r.out, HasSubstr("as released at " +
                               base::rfc3339_local(published + std::chrono::seconds(2))));

  // A document dated further ahead than the margin was dated wrongly: it takes the clock's
  // time, never a second past its own.
  auto loaded = load_key_file(key);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const auto now = published - kMostAheadOfClock - std::chrono::minutes(1);
  auto w = Resign(*loaded, dir.path() / "site", "latest.json", "", now);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(dated(), std::chrono::floor<std::chrono::seconds>(now));
}

// Every file under root with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> files_under(
    const fs::path& root) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[e.path().lexically_relative(root).generic_string()] = {read_text(e.path()),
                                                                 e.last_write_time()};
    }
  }
  return out;
}

// A published file never changes under its name: caches keep it for a year and updaters that
// have the version never look again.
TEST(PublishExt, APublishedVersionOrFileNameNeverTakesOtherBytes) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const std::string site = dir.sub("site");
  const auto publish = [&](const std::string& name, const std::string& version,
                           const std::string& bytes) {
    write_text(dir.sub(name), bytes);
    return run({"publish-ext", "--key", key, "--zip", dir.sub(name), "--version", version,
                "--released-at", "2026-03-01T08:15:30Z", "--out", site});
  };
  const std::string shared = testing::noise_bytes(50'000);
  const std::string v10 = testing::release_zip("1.0.0", {{"shared.bin", shared}});
  const std::string v11 = testing::release_zip("1.1.0", {{"shared.bin", shared}, {"a.js", "1"}});
  const std::string v12 = testing::release_zip("1.2.0", {{"shared.bin", shared}, {"a.js", "2"}});
  ASSERT_EQ(publish("ext-1.0.0.zip", "1.0.0", v10).code, 0);
  ASSERT_EQ(publish("ext-1.1.0.zip", "1.1.0", v11).code, 0);
  const auto published = files_under(site);
  ASSERT_TRUE(published.contains("downloads/patches/1.0.0-to-1.1.0.patch"));

  struct Case {
    const char* what;
    const char* name;
    const char* version;
    std::string bytes;
    const char* says;
  };
  const Case refusals[] = {
      {"the version again with other bytes", "ext-1.1.0.zip", "1.1.0",
       testing::release_zip("1.1.0", {{"shared.bin", shared}, {"a.js", "fixed"}}),
       "releases/1.1.0.zip is already published with other bytes"},
      {"the version again under another name", "ext-1.1.0-fixed.zip", "1.1.0",
       testing::release_zip("1.1.0", {{"a.js", "fixed"}}),
       "releases/1.1.0.zip is already published with other bytes"},
      {"a new version under a published name", "ext-1.1.0.zip", "1.2.0", v12,
       "downloads/ext-1.1.0.zip is already published with other bytes"},
      {"an earlier version again, once a later one is out", "ext-1.0.0.zip", "1.0.0", v10,
       "1.0.0 was published before and latest.json now announces 1.1.0"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    const Ran r = publish(c.name, c.version, c.bytes);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_EQ(files_under(site), published) << "nothing written";
  }

  // The same bytes again write nothing, not even a new time into the document.
  const Ran again = publish("ext-1.1.0.zip", "1.1.0", v11);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("1.1.0 is already published with these bytes"));
  EXPECT_EQ(files_under(site), published);

  // A publication cut off before its documents is finished by the same command again: the
  // release's files stay as they are, and the documents follow them.
  ASSERT_EQ(publish("ext-1.2.0.zip", "1.2.0", v12).code, 0);
  const auto full = files_under(site);
  write_text(dir.path() / "site/downloads/latest.json",
             published.at("downloads/latest.json").first);
  write_text(dir.path() / "site/downloads/latest.json.sig",
             published.at("downloads/latest.json.sig").first);
  const Ran finished = publish("ext-1.2.0.zip", "1.2.0", v12);
  ASSERT_EQ(finished.code, 0) << finished.err;
  const auto now = files_under(site);
  for (const auto& [rel, file] : full) {
    if (rel.starts_with("downloads/ext-") || rel.starts_with("downloads/patches/")) {
      EXPECT_EQ(now.at(rel), file) << rel;
    }
  }
  EXPECT_EQ(now.at("downloads/latest.json").first, full.at("downloads/latest.json").first);
}

// An upload that copies files in the order they were written, or the oldest first, never
// puts a document on the server before the files it names, nor the document before its
// signature.
TEST(PublishExt, WritesTheReleaseFilesThenTheSignatureThenTheDocument) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const std::string shared = testing::noise_bytes(50'000);
  for (const char* v : {"1.0.0", "1.1.0"}) {
    const std::string zip = dir.sub(fmt::format("ext-{}.zip", v));
    write_text(zip, testing::release_zip(v, {{"shared.bin", shared}, {"v.txt", v}}));
    const Ran r =
        run({"publish-ext", "--key", key, "--zip", zip, "--version", v, "--out", dir.sub("site")});
    ASSERT_EQ(r.code, 0) << r.err;
    if (std::string_view(v) != "1.1.0") continue;
    // The files as written, one a line.
    std::vector<std::string> order;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("  ")) order.push_back(fs::path(line.substr(2)).filename().string());
    }
    EXPECT_THAT(order, ::testing::ElementsAre("1.1.0.zip", "ext-1.1.0.zip", "ext-1.1.0.zip.index",
                                              "1.0.0-to-1.1.0.patch", "order.txt",
                                              "latest.json.sig", "latest.json"));
  }
  const auto files = files_under(dir.path() / "site");
  const auto seconds = [&](const std::string& rel) {
    return std::chrono::floor<std::chrono::seconds>(files.at(rel).second);
  };
  const auto sig = seconds("downloads/latest.json.sig");
  EXPECT_LT(sig, seconds("downloads/latest.json"));
  for (const auto& [rel, file] : files) {
    if (!rel.starts_with("downloads/latest.json")) {
      EXPECT_LT(seconds(rel), sig) << rel;
    }
  }
}

TEST(PublishExt, RefusesAnArchiveAboveTheDownloadLimit) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  testing::ZipBuilder()
      .file("morvika-extension/manifest.json", testing::extension_manifest("1.0"))
      .noise("morvika-extension/big.bin", stage::kReleaseDownloadLimit)
      .write(dir.path() / "big.zip");
  const Ran r = run({"publish-ext", "--key", key, "--zip", dir.sub("big.zip"), "--version", "1.0",
                     "--out", dir.sub("site")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("downloads at most 52428800 bytes"));
  EXPECT_FALSE(fs::exists(dir.path() / "site"));
}

// Assets in the form each platform's updater takes apart.
struct Assets {
  std::string windows = "MZ\x90\x00 windows updater";
  std::string linux_exe = std::string(3 * 1048576, '\0');  // compresses far below its size
  std::string linux = testing::tar_gz({testing::file("morvika-updater", linux_exe)});
  std::string darwin = testing::ZipBuilder()
                           .file("Morvika Updater.app/Contents/Info.plist", "<plist/>")
                           .file("Morvika Updater.app/Contents/MacOS/morvika-updater", "mach-o")
                           .bytes();
};

TEST(PublishUpdater, CopiesTheAssetsAndWritesTheSignedManifest) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const Assets a;
  write_text(dir.sub("in/MorvikaUpdater.exe"), a.windows);
  write_text(dir.sub("in/morvika-updater-linux-amd64.tar.gz"), a.linux);
  write_text(dir.sub("in/morvika-updater-darwin.zip"), a.darwin);

  const Ran r =
      run({"publish-updater", "--key", key, "--version", "1.0.3", "--out", dir.sub("site"),
           "--asset", "windows-amd64=" + dir.sub("in/MorvikaUpdater.exe"),
           "--asset=linux-amd64=" + dir.sub("in/morvika-updater-linux-amd64.tar.gz"), "--asset",
           "darwin-universal=" + dir.sub("in/morvika-updater-darwin.zip"), "--notes", "Fixes",
           "--released-at", "2026-03-01T08:15:30+09:00"});
  ASSERT_EQ(r.code, 0) << r.err;

  const fs::path downloads = dir.path() / "site" / "downloads";
  const std::string doc = read_text(downloads / "updater.json");
  EXPECT_TRUE(feed::Verify(doc, read_text(downloads / "updater.json.sig"), feed::PublicKeys()));
  feed::UpdaterRelease back;
  ASSERT_TRUE(feed::decode(doc, back));
  EXPECT_EQ(back.Version, "1.0.3");
  EXPECT_EQ(back.ReleasedAt, "2026-03-01T08:15:30+09:00");
  EXPECT_EQ(back.Notes, std::vector<std::string>{"Fixes"});
  ASSERT_EQ(back.Files.size(), 3u);

  struct Want {
    const char* platform;
    const char* name;
    const std::string& bytes;
    std::int64_t size;
  };
  for (const Want w : {Want{"windows-amd64", "MorvikaUpdater.exe", a.windows,
                            static_cast<std::int64_t>(a.windows.size())},
                       Want{"darwin-universal", "morvika-updater-darwin.zip", a.darwin,
                            static_cast<std::int64_t>(a.darwin.size())},
                       // The executable is the larger: the updater caps its unpacking too.
                       Want{"linux-amd64", "morvika-updater-linux-amd64.tar.gz", a.linux,
                            static_cast<std::int64_t>(a.linux_exe.size())}}) {
    SCOPED_TRACE(w.platform);
    const feed::Asset& asset = back.Files.at(w.platform);
    EXPECT_EQ(asset.URL, std::string("/downloads/updater/1.0.3/") + w.name);
    EXPECT_EQ(asset.Sha256, sha256_of(w.bytes));
    EXPECT_EQ(asset.Size, w.size);
    EXPECT_EQ(read_text(downloads / "updater" / "1.0.3" / w.name), w.bytes);
  }
  EXPECT_EQ(back.Files.at(feed::AssetKey("linux", "amd64")).Sha256, sha256_of(a.linux));
}

struct Entry {
  std::string bytes;
  unsigned mode;
};

// The entries of a zip as a user's unzip sees them: name → bytes and file mode.
std::map<std::string, Entry> zip_entries(const fs::path& zip) {
  std::map<std::string, Entry> out;
  ::archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, zip.c_str(), 65536) != ARCHIVE_OK) {
    ADD_FAILURE() << "cannot open " << zip;
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string bytes;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
      bytes.append(buf, static_cast<std::size_t>(n));
    out[archive_entry_pathname(e)] = {std::move(bytes),
                                      static_cast<unsigned>(archive_entry_mode(e))};
  }
  archive_read_free(a);
  return out;
}

TEST(FirstInstall, EachPlatformsDownloadHoldsTheNewestReleaseAndItsUpdater) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  const Assets a;
  write_text(dir.sub("in/MorvikaUpdater.exe"), a.windows);
  write_text(dir.sub("in/morvika-updater-linux-amd64.tar.gz"), a.linux);
  write_text(dir.sub("in/morvika-updater-darwin.zip"), a.darwin);
  const auto ext = [&](const std::string& version) {
    const std::string zip = dir.sub("morvika-extension-" + version + ".zip");
    write_text(zip, testing::release_zip(version, {{"background.js", "// " + version + "\n"}}));
    return run({"publish-ext", "--key", key, "--zip", zip, "--version", version, "--out",
                dir.sub("site")});
  };
  const fs::path first = dir.path() / "site" / "first-install";

  // Without an updater published there is nothing to install with.
  const Ran only_ext = ext("1.0.0");
  ASSERT_EQ(only_ext.code, 0) << only_ext.err;
  EXPECT_FALSE(fs::exists(first));

  const Ran updater =
      run({"publish-updater", "--key", key, "--version", "1.0.3", "--out", dir.sub("site"),
           "--asset", "windows-amd64=" + dir.sub("in/MorvikaUpdater.exe"), "--asset",
           "linux-amd64=" + dir.sub("in/morvika-updater-linux-amd64.tar.gz"), "--asset",
           "darwin-universal=" + dir.sub("in/morvika-updater-darwin.zip")});
  ASSERT_EQ(updater.code, 0) << updater.err;
  EXPECT_THAT(updater.out, HasSubstr((first / "linux-amd64.zip").string()));
  auto linux = zip_entries(first / "linux-amd64.zip");
  ASSERT_TRUE(linux.contains("morvika-extension/manifest.json"));
  EXPECT_EQ(linux["morvika-extension/manifest.json"].bytes, testing::extension_manifest("1.0.0"));
  EXPECT_EQ(linux["morvika-extension/background.js"].bytes, "// 1.0.0\n");
  ASSERT_TRUE(linux.contains("morvika-updater"));
  EXPECT_TRUE(linux["morvika-updater"].bytes == a.linux_exe);
  EXPECT_EQ(linux["morvika-updater"].mode, 0100755u);
  auto windows = zip_entries(first / "windows-amd64.zip");
  EXPECT_EQ(windows["MorvikaUpdater.exe"].bytes, a.windows);
  EXPECT_TRUE(windows.contains("morvika-extension/manifest.json"));
  auto darwin = zip_entries(first / "darwin-universal.zip");
  EXPECT_EQ(darwin["Morvika Updater.app/Contents/MacOS/morvika-updater"].bytes, "mach-o");
  EXPECT_TRUE(darwin.contains("morvika-extension/manifest.json"));

  // A new release replaces the extension in every download at the same address.
  const Ran next = ext("1.1.0");
  ASSERT_EQ(next.code, 0) << next.err;
  for (const char* platform : {"linux-amd64", "windows-amd64", "darwin-universal"}) {
    auto entries = zip_entries(first / (std::string(platform) + ".zip"));
    EXPECT_EQ(entries["morvika-extension/manifest.json"].bytes,
              testing::extension_manifest("1.1.0"))
        << platform;
    EXPECT_EQ(entries["morvika-extension/background.js"].bytes, "// 1.1.0\n") << platform;
  }

  // An updater release without a platform takes that platform's download away.
  const Ran linux_only =
      run({"publish-updater", "--key", key, "--version", "1.0.4", "--out", dir.sub("site"),
           "--asset", "linux-amd64=" + dir.sub("in/morvika-updater-linux-amd64.tar.gz")});
  ASSERT_EQ(linux_only.code, 0) << linux_only.err;
  EXPECT_TRUE(fs::exists(first / "linux-amd64.zip"));
  EXPECT_FALSE(fs::exists(first / "windows-amd64.zip"));
  EXPECT_FALSE(fs::exists(first / "darwin-universal.zip"));
}

TEST(PublishUpdater, RefusesAssetsTheUpdaterCannotInstall) {
  struct Case {
    const char* platform;
    std::string bytes;
    const char* says;
  };
  const Case cases[] = {
      {"windows-amd64", "#!/bin/sh\n", "no MZ header"},
      {"linux-arm64", testing::tar_gz({testing::file("bin/morvika-updater", "elf")}),
       "no regular file \"morvika-updater\""},
      {"linux-amd64", testing::tar_gz({testing::symlink("morvika-updater", "/bin/sh")}),
       "no regular file \"morvika-updater\""},
      {"linux-amd64", testing::tar_bytes({testing::file("morvika-updater", "elf")}),
       "not gzip-compressed"},
      {"darwin-universal", testing::ZipBuilder().file("morvika-updater", "mach-o").bytes(),
       "Morvika Updater.app/Contents/MacOS/morvika-updater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TempDir dir;
    const std::string key = fixture_key(dir);
    write_text(dir.sub("asset.bin"), c.bytes);
    const Ran r =
        run({"publish-updater", "--key", key, "--version", "1.0.3", "--out", dir.sub("site"),
             "--asset", std::string(c.platform) + "=" + dir.sub("asset.bin")});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_FALSE(fs::exists(dir.path() / "site"));
  }
}

TEST(Cli, UsageErrorsExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case usage[] = {
      {{}, "usage: morvika-release <command>"},
      {{"bogus"}, "unknown command bogus"},
      {{"keygen"}, "--out is required"},
      {{"sign", "--key", "k"}, "give exactly one DOC"},
      {{"sign", "--nosuch", "x"}, "flag provided but not defined: -nosuch"},
      {{"publish-ext", "--key", "k", "--version", "1.0", "--out", "o"}, "--zip is required"},
      {{"publish-ext", "--key", "k", "--zip", "a.zip", "--version", "1.0-beta", "--out", "o"},
       "is not a version Chrome loads"},
      {{"publish-ext", "--key", "k", "--zip", "my ext.zip", "--version", "1.0", "--out", "o"},
       "may hold only letters"},
      {{"publish-ext", "--key", "k", "--zip", "a.zip", "--version", "1.0", "--out", "o",
        "--released-at", "yesterday"},
       "is not an RFC 3339 time"},
      {{"publish-ext", "--key", "k", "--zip", "a.zip", "--version", "1.0", "--out", "o", "--notes"},
       "flag needs an argument: -notes"},
      {{"publish-updater", "--key", "k", "--version", "1.0.3", "--out", "o"},
       "at least one --asset"},
      {{"publish-updater", "--key", "k", "--version", "1.0.3", "--out", "o", "--asset",
        "freebsd-amd64=x"},
       "unknown platform freebsd-amd64"},
      {{"publish-updater", "--key", "k", "--version", "1.0.3", "--out", "o", "--asset",
        "linux-amd64=a.tar.gz", "--asset", "linux-amd64=b.tar.gz"},
       "two assets for linux-amd64"},
      {{"publish-updater", "--key", "k", "--version", "../1", "--out", "o", "--asset",
        "linux-amd64=a.tar.gz"},
       "is not dot-separated numbers"},
      {{"ext-id"}, "give exactly one"},
      {{"serve", "site", "--cert", "c.pem"}, "--cert and --key go together"},
      {{"serve", "site", "--port", "99999"}, "is not a port number"},
  };
  for (const auto& c : usage) {
    const Ran r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.says;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_EQ(r.out, "");
  }

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"help"},
                                                                {"-h"},
                                                                {"keygen", "--help"},
                                                                {"publish-ext", "-h"},
                                                                {"serve", "--help"},
                                                                {"help", "sign"}}) {
    const Ran r = run(args);
    EXPECT_EQ(r.code, 0) << args.back();
    EXPECT_THAT(r.out, HasSubstr("usage: morvika-release"));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_THAT(run({"serve", "--help"}).out, HasSubstr("DEVELOPMENT ONLY"));
}

TEST(ExtId, GivesTheBuildsExtensionIdentityForTheSampleAndTheKeyFile) {
  for (const std::string& file : {kSource + "/examples/morvika-extension/manifest.json",
                                  kSource + "/keys/extension-public-key.txt"}) {
    const Ran r = run({"ext-id", file});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("id: {}\nmarker: {}\n", settings::kExtensionID,
                                 settings::kExtensionMarker));
    EXPECT_EQ(r.err, "");
  }
  TempDir dir;
  write_text(dir.sub("manifest.json"), R"({"name": "no key", "version": "1.0"})");
  const Ran r = run({"ext-id", dir.sub("manifest.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("has no \"key\""));
}

TEST(ExtKey, MakesAnRsaKeyWhosePublicHalfIsThePrintedManifestKey) {
  TempDir dir;
  const std::string pem = dir.sub("extension.pem");
  const Ran r = run({"ext-key", "--out", pem});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(mode_of(pem), 0600u);
  const std::string secret = read_text(pem);
  EXPECT_TRUE(secret.starts_with("-----BEGIN PRIVATE KEY-----\n")) << secret.substr(0, 40);

  // The printed key is the public half of the written private key, RSA of 2048 bits.
  BIO* bio = BIO_new_mem_buf(secret.data(), static_cast<int>(secret.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  unsigned char* der = nullptr;
  const int der_size = i2d_PUBKEY(key, &der);
  ASSERT_GT(der_size, 0);
  const std::string public_b64 =
      base64(std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size)));
  OPENSSL_free(der);
  EVP_PKEY_free(key);

  // A manifest holding that key gives ext-id's own lines.
  write_text(dir.sub("manifest.json"),
             fmt::format(R"({{"name": "x", "version": "1.0", "key": "{}"}})", public_b64));
  const Ran id = run({"ext-id", dir.sub("manifest.json")});
  ASSERT_EQ(id.code, 0) << id.err;
  EXPECT_EQ(r.out, "key: " + public_b64 + "\n" + id.out);
  EXPECT_THAT(id.err, HasSubstr("note: this build expects ID"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret.substr(40, 40))));

  // Two keys differ, and an existing file is never replaced.
  const Ran other = run({"ext-key", "--out", dir.sub("other.pem")});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_NE(other.out, r.out);
  const Ran again = run({"ext-key", "--out", pem});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("already exists"));
  EXPECT_EQ(read_text(pem), secret);
  EXPECT_EQ(run({"ext-key"}).code, 2);
}

TEST(SampleExtension, IsTheExtensionTheUpdaterRecognises) {
  const std::string dir = kSource + "/examples/morvika-extension";
  auto v = extcheck::ReadVersion(dir);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->found);
  EXPECT_EQ(v->version, "1.0.0");
  const std::string manifest = read_text(dir + "/manifest.json");
  EXPECT_THAT(manifest, HasSubstr(R"("manifest_version": 3)"));
  EXPECT_THAT(manifest, HasSubstr(R"("service_worker": "background.js")"));
  EXPECT_TRUE(fs::exists(dir + "/background.js"));
  EXPECT_TRUE(fs::exists(dir + "/sw-build.json"));
}

TEST(PackExt, PacksAFolderTheUpdaterUnpacksUnderItsRoot) {
  TempDir dir;
  testing::make_extension_folder(dir.path() / "src", "1.2.0",
                                 {{"sw-build.json", "{}"}, {"lib/util.js", "// util\n"}});
  write_text(dir.path() / "src" / "morvika-updater.json", "{\"schema\": 1}\n");
  const Ran r = run({"pack-ext", dir.sub("src"), "--out", dir.sub("ext.zip")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("version 1.2.0 (3 files)"));

  auto root = archive::Extract(dir.sub("ext.zip"), dir.sub("x"));
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, dir.sub("x/morvika-extension"));
  EXPECT_EQ(read_text(*root + "/lib/util.js"), "// util\n");
  EXPECT_EQ(read_text(*root + "/manifest.json"), read_text(dir.path() / "src" / "manifest.json"));
  EXPECT_FALSE(fs::exists(*root + "/morvika-updater.json"));

  fs::create_symlink("/etc/passwd", dir.path() / "src" / "link");
  const Ran refused = run({"pack-ext", dir.sub("src"), "--out", dir.sub("ext2.zip")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("link is a symbolic link"));
  EXPECT_FALSE(fs::exists(dir.sub("ext2.zip")));
}

TEST(ReloadWarning, FollowsTheWorkersImportsInsideTheExtension) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool warns;
  };
  const std::string worker = R"({"manifest_version": 3, "name": "x", "version": "1.0",
    "background": {"service_worker": "sw/main.js", "type": "module"}})";
  const std::string reload = "chrome.runtime.reload();\n";
  const std::vector<Case> cases = {
      {"no worker",
       {{"manifest.json", R"({"manifest_version": 3, "name": "x", "version": "1.0"})"}},
       true},
      {"reload in the worker", {{"manifest.json", worker}, {"sw/main.js", reload}}, false},
      {"no reload",
       {{"manifest.json", worker}, {"sw/main.js", "chrome.runtime.getManifest();"}},
       true},
      {"static import",
       {{"manifest.json", worker},
        {"sw/main.js", "import { check } from \"../lib/reload.js\";\n"},
        {"lib/reload.js", "export function check() { " + reload + "}"}},
       false},
      {"export from, then dynamic import",
       {{"manifest.json", worker},
        {"sw/main.js", "export * from './a.js';"},
        {"sw/a.js", "await import(\"/lib/b.js\");"},
        {"lib/b.js", reload}},
       false},
      {"importScripts",
       {{"manifest.json", worker},
        {"sw/main.js", "importScripts('one.js', \"two.js\");"},
        {"sw/one.js", "// one"},
        {"sw/two.js", reload}},
       false},
      {"a script that is not imported",
       {{"manifest.json", worker}, {"sw/main.js", "// main"}, {"sw/other.js", reload}},
       true},
      {"an import outside the extension",
       {{"manifest.json", worker}, {"sw/main.js", "import '../../outside.js';"}},
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path ext = dir.path() / "ext";
    write_text(dir.path() / "outside.js", reload);
    for (const auto& [name, text] : c.files)
      write_text(ext / name, text);
    EXPECT_EQ(reload_warning(ext).empty(), !c.warns) << c.name << ": " << reload_warning(ext);
  }
}

TEST(ReloadWarning, PackAndPublishWarnButGoOn) {
  TempDir dir;
  testing::make_extension_folder(dir.path() / "src", "1.2.0", {});
  const Ran packed = run({"pack-ext", dir.sub("src"), "--out", dir.sub("ext.zip")});
  ASSERT_EQ(packed.code, 0) << packed.err;
  EXPECT_THAT(packed.err, HasSubstr("warning: manifest.json names no background.service_worker"));
  const Ran published = run({"publish-ext", "--key", fixture_key(dir), "--zip", dir.sub("ext.zip"),
                             "--version", "1.2.0", "--out", dir.sub("site")});
  ASSERT_EQ(published.code, 0) << published.err;
  EXPECT_THAT(published.err, HasSubstr("Reloading after an update"));

  // The sample extension reloads itself.
  const Ran sample =
      run({"pack-ext", kSource + "/examples/morvika-extension", "--out", dir.sub("sample.zip")});
  ASSERT_EQ(sample.code, 0) << sample.err;
  EXPECT_THAT(sample.err, Not(HasSubstr("warning")));
}

// Starts the built tool with its output in a file; stopped with SIGTERM.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int stop() {
    int status = 0;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

void spawn(Child& child, const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  ASSERT_EQ(posix_spawn(&child.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
}

std::string line_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  const auto start = at + 1 + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

TEST(Serve, ServesAPublishedFolderThatTheUpdatersOwnLoadAccepts) {
  TempDir dir;
  const std::string key = fixture_key(dir);
  write_text(dir.sub("ext-1.1.0.zip"), testing::release_zip("1.1.0"));
  ASSERT_EQ(run({"publish-ext", "--key", key, "--zip", dir.sub("ext-1.1.0.zip"), "--version",
                 "1.1.0", "--out", dir.sub("site")})
                .code,
            0);

  Child server;
  spawn(server, {MORVIKA_RELEASE_BIN, "serve", dir.sub("site"), "--port", "0"}, dir.sub("out"));
  std::string out, connect_to;
  for (int i = 0; i < 200 && connect_to.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    out = read_text(dir.sub("out"));
    connect_to = line_after(out, "connect-to: ");
  }
  ASSERT_FALSE(connect_to.empty()) << out;
  EXPECT_THAT(out, HasSubstr("development server only"));
  const std::string ca = line_after(out, "ca-file: ");
  ASSERT_TRUE(fs::exists(ca));

  // The development hooks of the updater's client, exactly as a dev build reads them.
  ::setenv("MORVIKA_DEV_CA_FILE", ca.c_str(), 1);
  ::setenv("MORVIKA_DEV_CONNECT_TO", connect_to.c_str(), 1);
  auto client = feed::NewClient();
  ::unsetenv("MORVIKA_DEV_CA_FILE");
  ::unsetenv("MORVIKA_DEV_CONNECT_TO");
  auto release = feed::LoadExt({}, *client);
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->Version, "1.1.0");
  EXPECT_EQ(release->File, "/downloads/ext-1.1.0.zip");
  client.reset();

  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(fs::exists(ca));
  EXPECT_THAT(read_text(dir.sub("out")), HasSubstr("GET /downloads/latest.json.sig 200"));
}

}  // namespace
}  // namespace morvika::maker
