/*
 * Tests of self-update: each case builds a loopback HTTPS Site that serves a signed updater
 * manifest and one asset, plus an Installed rig whose installed executable holds "old program",
 * then calls Update and checks its result, the installed bytes, the leftover files and the
 * commands run. Update yields an error, false when it did nothing, or true when the copy was
 * replaced. A Site must publish before Update runs. The Mac cases add an exec hook that plays
 * ditto, so the unpacked bundle can be checked and swapped.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/testrig.hpp"
#include "state/state.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::selfupdate {
namespace {

using testing::read_text;
using testing::tar_gz;
using testing::TarEntry;
using testing::write_text;
using namespace testrig;
namespace tar = morvika::testing;

// One MiB, 1048576 bytes; the size limits below are given as an asset's size plus this.
constexpr std::int64_t kMiB = 1 << 20;
constexpr char kAssetPath[] = "/files/updater-asset";

// Bytes that do not compress, so a gzip of them is as large as they are.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  // A fixed starting state, so every run makes the same bytes.
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    // Three xorshift steps per byte; the output has no repeats that gzip could shrink.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// One asset as the manifest lists it; url defaults to the one path the Site serves the asset on.
struct AssetDoc {
  std::string url = kAssetPath;
  std::string sha256;
  // Written into the manifest as it stands; the tests use 0 or less to check the fallback limit.
  std::int64_t size = 0;
};

// The loopback server as the maker's site: a signed updater manifest and one asset.
struct Site {
  testing::HttpsServer server;
  // Shared with every Installed rig, so the server's request counts see all of their fetches.
  std::shared_ptr<net::Client> client = std::make_shared<net::Client>(server.client_options());

  void publish(const std::string& version, const std::map<std::string, AssetDoc>& files,
               const std::string& released_at = "") {
    // Braces are doubled because fmt reads a single brace as a field.
    std::string doc = fmt::format("{{\"version\": \"{}\", \"releasedAt\": \"{}\", \"files\": {{",
                                  version, released_at);
    const char* sep = "";
    // The map is ordered, so the keys appear sorted whatever order the caller wrote them in.
    for (const auto& [key, a] : files) {
      // The separator is empty before the first entry and a comma after it, so the JSON stays
      // valid for any number of files, including none.
      doc += fmt::format("{}\"{}\": {{\"url\": \"{}\", \"sha256\": \"{}\", \"size\": {}}}", sep,
                         key, a.url, a.sha256, a.size);
      sep = ", ";
    }
    doc += "}}";
    server.serve("/downloads/updater.json", doc);
    // The signature is over the exact document text served, made with the test key, so any change
    // to doc after this line would fail verification.
    server.serve("/downloads/updater.json.sig", testing::TestKey::fixture().sign_base64(doc));
  }

  // Serves body as the asset of key in a "1.0.3" release; size 0 means the body's size.
  void release(const std::string& key, const std::string& body, std::int64_t size = 0) {
    server.serve(kAssetPath, body);
    // Version "1.0.3" is the newer release that the tests expect to be installed.
    publish("1.0.3", {{key,
                       {kAssetPath, base::sha256_hex(body),
                        size ? size : static_cast<std::int64_t>(body.size())}}});
  }

  int manifestFetches() const { return server.requests("/downloads/updater.json"); }
  int assetFetches() const { return server.requests(kAssetPath); }
};

// An installed copy that is the running program.
struct Installed : Rig {
  // goos picks the platform the rig plays; it decides the manifest key and whether paths are
  // Windows-style.
  explicit Installed(Site& site, std::string goos = "linux") : Rig(std::move(goos)) {
    self.HTTP = site.client;
    // The running path is set to the installed path; the "running another copy" case shows that a
    // different running path makes Update do nothing.
    exe = self.InstalledExe();
    write_text(exe, "old program");
  }
  // The folder Update works in under the data folder; every case checks that it is gone
  // afterwards.
  std::string work() const { return self.dataDir() + "/self-work"; }
};

TEST(Update, NothingToDoFetchesNothingButStillCleansLeftovers) {
  struct Case {
    std::string name;
    std::function<void(Installed&)> setup;
  };
  // Each setup makes one reason for Update to skip: a dev or empty version, no installed file, a
  // running path that is not the installed one, or no running path at all.
  const Case cases[] = {
      {"version dev", [](Installed& r) { r.self.Current = "dev"; }},
      {"no version", [](Installed& r) { r.self.Current = ""; }},
      {"not installed", [](Installed& r) { fs::remove(r.self.InstalledExe()); }},
      {"running another copy",
       [](Installed& r) {
         r.exe = r.home.sub("Downloads/morvika-updater");
         write_text(r.exe, "hand-started");
       }},
      {"running path unknown",
       [](Installed& r) {
         r.self.world.exe = []() -> Result<std::string> { return base::fail(Error("no exe")); };
       }},
  };
  Site site;
  site.release("linux-amd64", tar_gz({tar::file("morvika-updater", "new program")}));
  for (const auto& c : cases) {
    Installed r(site);
    const std::string p = r.self.InstalledExe();
    // Leftovers of an interrupted and of a finished replacement, written before setup so each case
    // starts with both.
    write_text(p + ".new", "interrupted");
    write_text(p + ".old", "replaced");
    c.setup(r);
    auto got = r.self.Update({});
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    // False means nothing was replaced, yet the two leftovers below must still be removed.
    EXPECT_FALSE(*got) << c.name;
    EXPECT_FALSE(there(p + ".new")) << c.name;
    EXPECT_FALSE(there(p + ".old")) << c.name;
  }
  // The Site is shared, so zero here means none of the five cases fetched the manifest.
  EXPECT_EQ(site.manifestFetches(), 0);
}

TEST(Update, SameOrOlderPublishedVersionDownloadsNothing) {
  Site site;
  site.server.serve(kAssetPath, "x");
  // All four are the installed version or older; the empty version must also count as not newer.
  for (const std::string version : {"1.0.2", "1.0.1", "0.9", ""}) {
    // The digest is a placeholder of 64 'a's; the asset is never fetched, so it is never compared.
    site.publish(version, {{"linux-amd64", {kAssetPath, std::string(64, 'a'), 1}}});
    Installed r(site);
    auto got = r.self.Update({});
    ASSERT_TRUE(got) << version << ": " << got.error().text();
    EXPECT_FALSE(*got) << version;
    EXPECT_EQ(read_text(r.self.InstalledExe()), "old program");
  }
  // One manifest fetch per version and no asset fetch.
  EXPECT_EQ(site.manifestFetches(), 4);
  EXPECT_EQ(site.assetFetches(), 0);
}

TEST(Update, AnUpdaterDocumentOlderThanOneSeenBeforeIsRefused) {
  Site site;
  const std::string body = tar_gz({tar::file("morvika-updater", "new program")});
  site.server.serve(kAssetPath, body);
  site.publish("1.0.3",
               {{"linux-amd64",
                 {kAssetPath, base::sha256_hex(body), static_cast<std::int64_t>(body.size())}}},
               "2026-10-01T00:00:00Z");
  Installed r(site);
  // Records a later releasedAt for updater.json than the one published, so the published document
  // counts as older than one already seen.
  ASSERT_TRUE(state::CheckFresh(r.self.dataDir(), "updater.json", "2026-10-20T00:00:00Z",
                                base::Clock::now()));
  auto got = r.self.Update({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "verify: updater.json 이 이미 확인한 것보다 예전 판임: releasedAt "
            "2026-10-01T00:00:00Z, 확인한 것 2026-10-20T00:00:00Z");
  // The refusal comes before the download, and the installed file stays untouched.
  EXPECT_EQ(site.assetFetches(), 0);
  EXPECT_EQ(read_text(r.self.InstalledExe()), "old program");
}

// The executable may come after entries that only look like it: a folder, a link, a hard link
// and a file in a subfolder of the archive are all passed over.
TEST(Update, ReplacesTheInstalledCopyFromASignedTarGz) {
  struct Case {
    std::string goarch, key;
    std::vector<TarEntry> entries;
  };
  // Each decoy is skipped for a different reason: a folder, a symbolic link, a file in a
  // subfolder, a hard link, another name, and an entry of type '7' that is not a plain file.
  const std::vector<TarEntry> decoys = {
      tar::dir("morvika-updater"),
      tar::symlink("morvika-updater", "/bin/sh"),
      tar::file("bin/morvika-updater", "decoy in a folder"),
      tar::hardlink("morvika-updater", "bin/morvika-updater"),
      tar::file("README", "read me"),
      tar::typed_file("morvika-updater", "contiguous decoy", '7'),
  };
  std::vector<TarEntry> amd64 = decoys;
  // The real executable comes last, with a leading "./" and mode 0644; the check below expects
  // 0755 after install whatever mode the archive gave.
  amd64.push_back(tar::file("./morvika-updater", "new program", 0644));
  const Case cases[] = {
      {"amd64", "linux-amd64", amd64},
      {"arm64", "linux-arm64", {tar::old_file("morvika-updater", "new program")}},
  };
  for (const auto& c : cases) {
    Site site;
    site.release(c.key, tar_gz(c.entries));
    Installed r(site);
    // The arch together with the rig's "linux" picks the manifest key, so arm64 must find
    // "linux-arm64".
    r.self.world.arch = c.goarch;
    auto got = r.self.Update({});
    ASSERT_TRUE(got) << c.key << ": " << got.error().text();
    EXPECT_TRUE(*got) << c.key;
    const std::string exe = r.self.InstalledExe();
    EXPECT_EQ(read_text(exe), "new program") << c.key;
    EXPECT_EQ(perm(exe), 0755u) << c.key;
    EXPECT_FALSE(there(exe + ".new")) << c.key;
    EXPECT_FALSE(there(r.work())) << c.key;
    // On Linux the swap runs no outside command.
    EXPECT_TRUE(r.calls.empty()) << c.key;
  }
}

TEST(Update, KeepsTheOldCopyOnEveryFailure) {
  struct Case {
    std::string name;
    std::string body;         // served as the asset
    std::string sha256 = "";  // "" means the body's own digest
    std::int64_t size = 0;    // 0 means the body's size
    std::string want;         // the error text, or its beginning when it ends in "…"
  };
  const std::string missing = "verify: tar.gz 안에 morvika-updater 가 없음";
  // The asset is listed as 1000 bytes, so the unpacked executable may be 1000 + 1048576 = 1049576
  // bytes.
  const std::int64_t limit = 1000 + kMiB;  // of an asset of size 1000
  // "download too large" serves 1048578 bytes against a listed size of 1, one byte over 1 +
  // 1048576; "one byte over the limit" unpacks 1049577 bytes against 1049576.
  const Case cases[] = {
      {"digest differs", tar_gz({tar::file("morvika-updater", "new")}), std::string(64, 'b'), 0,
       "verify: sha256 이 다름…"},
      {"download too large", std::string(kMiB + 2, 'x'), "", 1, "verify: 파일이 너무 큼…"},
      {"no executable", tar_gz({tar::file("other", "x")}), "", 0, missing},
      {"executable is a link", tar_gz({tar::symlink("morvika-updater", "/bin/sh")}), "", 0,
       missing},
      {"executable is a folder", tar_gz({tar::dir("morvika-updater")}), "", 0, missing},
      {"executable in a folder", tar_gz({tar::file("pkg/morvika-updater", "new")}), "", 0, missing},
      {"executable is a hard link",
       tar_gz({tar::file("other", "new"), tar::hardlink("morvika-updater", "other")}), "", 0,
       missing},
      {"executable is a contiguous file", tar_gz({tar::typed_file("morvika-updater", "x", '7')}),
       "", 0, missing},
      {"executable is a sparse file", tar_gz({tar::typed_file("morvika-updater", "x", 'S')}), "", 0,
       missing},
      {"executable of an unknown type", tar_gz({tar::typed_file("morvika-updater", "x", 'Q')}), "",
       0, missing},
      {"empty archive", tar_gz({}), "", 0, missing},
      {"not gzip", testing::tar_bytes({tar::file("morvika-updater", "new")}), "", 0,
       "verify: gzip: invalid header"},
      {"gzip of no tar", testing::gzip_bytes(noise(4096)), "", 0, "verify: …"},
      {"executable one byte over the limit",
       tar_gz({tar::file("morvika-updater", std::string(limit + 1, 'z'))}), "", 1000,
       "verify: 실행 파일이 너무 큼"},
  };
  for (const auto& c : cases) {
    Site site;
    site.server.serve(kAssetPath, c.body);
    site.publish("1.0.3", {{"linux-amd64",
                            {kAssetPath, c.sha256.empty() ? base::sha256_hex(c.body) : c.sha256,
                             c.size ? c.size : static_cast<std::int64_t>(c.body.size())}}});
    Installed r(site);
    auto got = r.self.Update({});
    ASSERT_FALSE(got) << c.name;
    // Every failure here, even a digest mismatch or a bad gzip, must carry the verify sentinel.
    EXPECT_TRUE(base::is(got.error(), Sentinel::verify)) << c.name << ": " << got.error().text();
    if (c.want.ends_with("…")) {
      // "…" is three bytes in UTF-8, so dropping the last three bytes leaves the prefix to match.
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << c.name << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
    const std::string exe = r.self.InstalledExe();
    // The old copy stays, and neither a half-written .new file nor the work folder is left behind.
    EXPECT_EQ(read_text(exe), "old program") << c.name;
    EXPECT_FALSE(there(exe + ".new")) << c.name;
    EXPECT_FALSE(there(r.work())) << c.name;
  }
}

TEST(Update, SizeSetsTheLimit) {
  // An executable of exactly the limit (the asset's size plus 1 MiB) is taken.
  {
    Site site;
    const std::string big(1000 + kMiB, 'z');
    // Size 1000 with an executable of exactly 1049576 bytes: the limit is inclusive.
    site.release("linux-amd64", tar_gz({tar::file("morvika-updater", big)}), 1000);
    Installed r(site);
    auto got = r.self.Update({});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got);
    EXPECT_EQ(read_text(r.self.InstalledExe()), big);
  }
  // A size of 0 or less means 50 MiB, well above this 1.5 MiB download.
  for (const std::int64_t size : {0, -1}) {
    Site site;
    // Noise keeps the gzip about as large as the program, so the download is about 1.5 MiB too.
    const std::string program = noise(3 * kMiB / 2);
    const std::string body = tar_gz({tar::file("morvika-updater", program)});
    site.server.serve(kAssetPath, body);
    site.publish("1.0.3", {{"linux-amd64", {kAssetPath, base::sha256_hex(body), size}}});
    Installed r(site);
    auto got = r.self.Update({});
    ASSERT_TRUE(got) << size << ": " << got.error().text();
    EXPECT_TRUE(*got);
    EXPECT_EQ(read_text(r.self.InstalledExe()), program);
  }
}

TEST(Update, ManifestProblemsNameThePlatformKey) {
  const std::string digest = std::string(64, 'a');
  struct Case {
    std::string goos, key;
    std::map<std::string, AssetDoc> files;
  };
  // A key missing, a digest one character short, a digest one character long, an empty url, a
  // Windows rig that finds only a Linux key, and a short Windows digest all give the same message
  // naming the key.
  const Case cases[] = {
      {"linux", "linux-amd64", {{"linux-arm64", {kAssetPath, digest, 1}}}},
      {"linux", "linux-amd64", {{"linux-amd64", {kAssetPath, digest.substr(1), 1}}}},
      {"linux", "linux-amd64", {{"linux-amd64", {kAssetPath, digest + "a", 1}}}},
      {"linux", "linux-amd64", {{"linux-amd64", {"", digest, 1}}}},
      {"windows", "windows-amd64", {{"linux-amd64", {kAssetPath, digest, 1}}}},
      {"windows", "windows-amd64", {{"windows-amd64", {kAssetPath, digest.substr(1), 1}}}},
  };
  for (const auto& c : cases) {
    InTempCwd cwd;  // Windows paths are plain names here
    Site site;
    site.publish("2.0.0", c.files);
    Installed r(site, c.goos);
    auto got = r.self.Update({});
    ASSERT_FALSE(got) << c.key;
    EXPECT_EQ(got.error().text(), fmt::format("verify: updater.json 에 {} 파일이 없음", c.key));
    EXPECT_TRUE(base::is(got.error(), Sentinel::verify));
    // The asset is never fetched when the manifest entry is unusable.
    EXPECT_EQ(site.assetFetches(), 0);
  }
}

TEST(Update, FetchAndAddressErrorsPassThroughUnchanged) {
  Site site;
  // The manifest answers 503; the error keeps the network sentinel.
  site.server.status("/downloads/updater.json", 503);
  Installed r(site);
  auto got = r.self.Update({});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), Sentinel::network)) << got.error().text();

  // An asset outside the allowed hosts is refused before the work folder is made.
  site.publish("1.0.3", {{"linux-amd64", {"https://elsewhere.example/u", std::string(64, 'a')}}});
  // No size is given, so it is 0.
  got = r.self.Update({});
  ASSERT_FALSE(got);
  // The host check comes before the work folder is made, so none is left to clean.
  EXPECT_FALSE(there(r.work()));
  EXPECT_EQ(read_text(r.self.InstalledExe()), "old program");
}

// On Windows the download is the executable itself and takes the installed one's place.
TEST(Update, WindowsCopiesTheDownloadedExecutableInPlace) {
  InTempCwd cwd;
  Site site;
  // The body is served as is, not archived: on Windows the download is the program itself.
  site.release("windows-amd64", "new windows program");
  Installed r(site, "windows");
  auto got = r.self.Update({});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
  EXPECT_EQ(read_text(r.self.InstalledExe()), "new windows program");
  EXPECT_FALSE(there(r.self.InstalledExe() + ".new"));
  // Windows paths use a backslash, so the work folder is checked under that separator.
  EXPECT_FALSE(there(r.self.dataDir() + "\\self-work"));
  EXPECT_TRUE(r.calls.empty());
}

struct Mac : Installed {
  explicit Mac(Site& site) : Installed(site, "darwin") {
    // Without a team ID, Update refuses on the Mac before downloading.
    self.TeamID = "ABCDE12345";
    write_text(self.bundlePath() + "/Contents/Info.plist", "old plist");
  }
  // Where the faked ditto unpacks the bundle: work/x plus the bundle's name.
  std::string app() const { return work() + "/x/Morvika Updater.app"; }
};

// ditto -x -k as macOS runs it, played here: the bundle it unpacks holds the downloaded bytes.
Result<void> fakeUnzip(const std::vector<std::string>& call, bool withExe) {
  // Any other command, such as codesign, is played as a success.
  if (call[0] != "/usr/bin/ditto") return {};
  // call[3] is the downloaded file and call[4] the destination folder, as the ditto call expected
  // below lists them.
  const std::string app = call[4] + "/Morvika Updater.app";
  write_text(app + "/Contents/Info.plist", "new plist");
  // withExe false leaves a bundle with an Info.plist but no executable.
  if (withExe) write_text(app + "/Contents/MacOS/morvika-updater", read_text(call[3]));
  return {};
}

TEST(Update, MacRefusesWithoutTeamIdBeforeDownloading) {
  Site site;
  site.release("darwin-universal", "zip");
  Mac r(site);
  r.self.TeamID = "";
  auto got = r.self.Update({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "verify: 이 판은 맥 코드서명 팀 ID 를 모른다");
  EXPECT_TRUE(base::is(got.error(), Sentinel::verify));
  // Neither the asset nor any command is fetched or run.
  EXPECT_EQ(site.assetFetches(), 0);
  EXPECT_TRUE(r.calls.empty());
}

// With no Verify of its own, the bundle is checked by codesign against the team.
TEST(Update, MacUnpacksWithDittoChecksTheSignatureAndSwapsTheBundle) {
  Site site;
  site.release("darwin-universal", "new mac program");
  Mac r(site);
  r.onExec = [](const std::vector<std::string>& call) { return fakeUnzip(call, true); };
  auto got = r.self.Update({});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
  // Exactly these two commands, in this order: unpack, then codesign with a requirement that the
  // leaf certificate's OU equal the team ID.
  const Calls want{
      {"/usr/bin/ditto", "-x", "-k", r.work() + "/download", r.work() + "/x"},
      {"/usr/bin/codesign", "--verify", "--deep", "--strict", "-R",
       "=anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"", r.app()},
  };
  EXPECT_EQ(r.calls, want);
  EXPECT_EQ(read_text(r.self.InstalledExe()), "new mac program");
  EXPECT_EQ(read_text(r.self.bundlePath() + "/Contents/Info.plist"), "new plist");
  // The swapped-out bundle is removed once the new one is in place.
  EXPECT_FALSE(there(r.self.bundlePath() + ".old"));
  EXPECT_FALSE(there(r.work()));
}

TEST(Update, MacRefusesABadBundleAndKeepsTheOldOne) {
  struct Case {
    std::string name;
    bool dittoFails, withExe, signatureFails;
    std::string want;
  };
  const Case cases[] = {
      {"unzip fails", true, true, false, "verify: 풀기 ditto: exit status 1 bad zip"},
      {"no executable in the bundle", false, false, false,
       "verify: zip 안에 Morvika Updater.app 가 없음"},
      {"signature refused", false, true, true, "verify: codesign: exit status 3 not signed"},
  };
  for (const auto& c : cases) {
    Site site;
    site.release("darwin-universal", "new mac program");
    Mac r(site);
    // Captures the case by reference; when ditto fails, nothing is unpacked.
    r.onExec = [&](const std::vector<std::string>& call) -> Result<void> {
      if (c.dittoFails) return base::fail(Error("ditto: exit status 1 bad zip"));
      return fakeUnzip(call, c.withExe);
    };
    std::vector<std::pair<std::string, std::string>> checked;
    // Replaces the codesign check; checked records each call so the test can see whether
    // verification was reached.
    r.self.Verify = [&](const std::string& app, const std::string& team) -> Result<void> {
      checked.emplace_back(app, team);
      if (c.signatureFails) return base::fail(Error("codesign: exit status 3 not signed"));
      return {};
    };
    auto got = r.self.Update({});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    EXPECT_TRUE(base::is(got.error(), Sentinel::verify)) << c.name;
    if (c.signatureFails) {
      // Only the signature case gets past unpacking, so only it calls Verify, once, with the
      // unpacked bundle and the rig's team.
      EXPECT_EQ(checked, (decltype(checked){{r.app(), "ABCDE12345"}})) << c.name;
    } else {
      EXPECT_TRUE(checked.empty()) << c.name;
    }
    EXPECT_EQ(read_text(r.self.InstalledExe()), "old program") << c.name;
    // The old bundle's Info.plist survives, so the bundle was never swapped.
    EXPECT_EQ(read_text(r.self.bundlePath() + "/Contents/Info.plist"), "old plist") << c.name;
    EXPECT_FALSE(there(r.work())) << c.name;
  }
}

TEST(VerifyApp, OnlyOnMac) {
  Rig r("linux");
  auto got = r.self.verifyApp("/x/Morvika Updater.app", "ABCDE12345");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "코드서명 확인은 맥에서만 한다");
  // On Linux it refuses without running a command.
  EXPECT_TRUE(r.calls.empty());

  Rig mac("darwin");
  mac.onExec = [](const std::vector<std::string>&) -> Result<void> {
    return base::fail(Error("codesign: exit status 3 test-requirement: code failed"));
  };
  got = mac.self.verifyApp("/x/Morvika Updater.app", "ABCDE12345");
  ASSERT_FALSE(got);
  // On the Mac the exec error's text comes back unchanged.
  EXPECT_EQ(got.error().text(), "codesign: exit status 3 test-requirement: code failed");
}

}  // namespace
}  // namespace morvika::selfupdate
