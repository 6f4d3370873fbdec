// The built updater against nginx serving releases that morvika-release published, in a
// temporary home where a Chrome profile has loaded the extension.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "build_settings.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The exact usage line printed after a flag error, compared byte for byte; any change to the
// updater's flags must be made here as well.
const std::string kUsage =
    "usage: morvika-updater [--background] [--force] [--rollback] [--dir <folder>] [--auto "
    "on|off] [--version]";
// The Korean form of the same line, expected when LANG selects Korean and MORVIKA_UPDATER_LANG is
// unset.
const std::string kUsageKo =
    "사용: morvika-updater [--background] [--force] [--rollback] [--dir <폴더>] [--auto on|off] "
    "[--version]";

// Each field is filled by read_status from the key of the same name in the status file the updater
// writes into the extension folder.
struct Status {
  std::int64_t schema = 0;
  bool autoUpdate = false;
  std::string lastCheckAt, lastResult, updaterVersion, extVersion;
};

Status read_status(const fs::path& folder) {
  Status s;
  namespace json = base::json;
  // Trailing::reject makes text after the JSON object fail the decode. s is returned whatever the
  // outcome, so callers' comparisons still run and report what they see.
  auto r = json::decode(read_text(folder / "morvika-updater.json"), json::Trailing::reject,
                        {{"schema", json::into(s.schema)},
                         {"autoUpdate", json::into(s.autoUpdate)},
                         {"lastCheckAt", json::into(s.lastCheckAt)},
                         {"lastResult", json::into(s.lastResult)},
                         {"updaterVersion", json::into(s.updaterVersion)},
                         {"extVersion", json::into(s.extVersion)}});
  EXPECT_TRUE(r) << "status file of " << folder;
  return s;
}

// Each test gets a fresh temporary directory holding the home, the published site and the
// extension folder. The PKI lives for the whole suite, so every server a test starts uses the same
// CA file that updater() passes on.
class Updater : public ::testing::Test {
 protected:
  // shared_ must exist before pki_, whose files are made under shared_'s path.
  static void SetUpTestSuite() {
    shared_ = new TempDir();
    pki_ = new TestPki(make_pki(shared_->path() / "pki"));
  }
  // Reverse order of creation: the PKI goes before the directory its files live in.
  static void TearDownTestSuite() {
    delete pki_;
    delete shared_;
  }

  // The format's doubled braces are literal ones, so the file reads
  // {"extensions":{"settings":{"<id>":{"path":"<ext_>","location":4}}}}.
  void SetUp() override {
    // The extension as Chrome on Linux loaded it: an unpacked folder named in the profile's
    // preferences, found by the updater's scan.
    ext_ = dir_.path() / "home" / "extensions" / "morvika-extension";
    install("1.0.0");
    write_text(
        config_home() / "google-chrome" / "Default" / "Preferences",
        fmt::format(R"({{"extensions":{{"settings":{{"{}":{{"path":"{}","location":4}}}}}}}})",
                    settings::kExtensionID, ext_.string()));
    // The signing key, with the permission the release tool insists on.
    key_ = dir_.sub("signing.key");
    // The key is copied from the source tree into the test directory so that its mode can be set
    // without touching the fixture.
    write_text(key_, read_text(MORVIKA_SOURCE_DIR "/tests/fixtures/TEST-ONLY-signing-key.txt"));
    ::chmod(key_.c_str(), 0600);
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config_home() const { return home() / ".config"; }
  fs::path data_dir() const { return home() / ".local" / "share" / "morvika" / "updater"; }
  fs::path site() const { return dir_.path() / "site"; }
  fs::path downloads() const { return site() / "downloads"; }

  // Puts version v of the extension into the loaded folder, replacing what was there.
  void install(const std::string& v) {
    // Clearing first means no file of an earlier install survives, so installing 1.2.0 after 1.1.0
    // leaves only 1.2.0's files.
    fs::remove_all(ext_);
    testing::make_extension_folder(ext_, v,
                                   {{"background.js", "// worker " + v + "\n"},
                                    {"sw-build.json", "{\"version\": \"" + v + "\"}\n"}});
  }

  // Publishes release v with morvika-release, as the maker does.
  void publish(const std::string& v) {
    const std::string zip = dir_.sub("morvika-extension-" + v + ".zip");
    // icons/new-in-v.txt is never made by install(), so its presence tells an update apart from an
    // install or a rollback.
    write_text(zip, testing::release_zip(v, {{"background.js", "// worker " + v + "\n"},
                                             {"sw-build.json", "{\"version\": \"" + v + "\"}\n"},
                                             {"icons/new-in-" + v + ".txt", "new\n"}}));
    fs::create_directories(dir_.path() / "release-run");
    // A fixed --released-at keeps the signed document independent of the clock. The release tool
    // runs with a bare PATH in a directory of its own.
    const Exit e =
        run(MORVIKA_RELEASE_BIN,
            {"publish-ext", "--key", key_, "--zip", zip, "--version", v, "--notes", "release notes",
             "--released-at", "2026-03-01T08:15:30Z", "--out", site().string()},
            {{"PATH", "/usr/bin:/bin"}}, dir_.path() / "release-run");
    ASSERT_EQ(e.code, 0) << e.err;
  }

  // extra is nginx configuration text added for one test, such as the 503 location. A second call
  // replaces the running server and takes its port.
  void serve(const std::string& extra = "") {
    nginx_ = std::make_unique<Nginx>(dir_.path() / "nginx", site(), *pki_, extra);
    port_ = nginx_->port();
  }

  // Runs the built updater in the temporary home, reaching the server under the real host
  // names through the development hooks.
  Exit updater(const std::vector<std::string>& args) {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home().string()},
        {"XDG_CONFIG_HOME", config_home().string()},
        {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
        {"MORVIKA_UPDATER_LANG", "en"},
        {"MORVIKA_DEV_CA_FILE", pki_->ca_file},
        {"MORVIKA_DEV_CONNECT_TO", fmt::format("{0}:443:127.0.0.1:{2},{1}:443:127.0.0.1:{2}",
                                               settings::kSiteHost, settings::kCDNHost, port_)},
    };
    // Sanitizer settings would otherwise be lost with the rest of the caller's environment.
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) env[pass] = v;
    }
    fs::create_directories(dir_.path() / "updater-run");
    // The working directory is neither home nor the site, so relative paths cannot reach either by
    // chance.
    return run(MORVIKA_UPDATER_BIN, args, env, dir_.path() / "updater-run");
  }

  std::string log() const { return read_text(data_dir() / "update.log"); }
  std::string manifest_version() const {
    std::string v;
    namespace json = base::json;
    // Trailing::ignore because only the version is needed from the manifest.
    EXPECT_TRUE(json::decode(read_text(ext_ / "manifest.json"), json::Trailing::ignore,
                             {{"version", json::into(v)}}));
    return v;
  }

  TempDir dir_;
  fs::path ext_;
  std::string key_;
  std::unique_ptr<Nginx> nginx_;
  // Stays 0 until serve() runs; updater() before that maps the hosts to port 0, where nothing
  // listens.
  int port_ = 0;

  static TempDir* shared_;
  static TestPki* pki_;
};

TempDir* Updater::shared_ = nullptr;
TestPki* Updater::pki_ = nullptr;

TEST_F(Updater, UpdatesTheLoadedFolderFromTheSignedRelease) {
  publish("1.1.0");
  serve();
  const Exit e = updater({});
  ASSERT_EQ(e.code, 0) << e.out << e.err << log();

  EXPECT_EQ(manifest_version(), "1.1.0");
  EXPECT_EQ(read_text(ext_ / "background.js"), "// worker 1.1.0\n");
  EXPECT_EQ(read_text(ext_ / "icons" / "new-in-1.1.0.txt"), "new\n");

  const Status s = read_status(ext_);
  EXPECT_EQ(s.schema, 1);
  EXPECT_EQ(s.lastResult, "updated");
  EXPECT_EQ(s.extVersion, "1.1.0");
  EXPECT_EQ(s.updaterVersion, settings::kVersion);
  EXPECT_TRUE(
      std::regex_match(s.lastCheckAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << s.lastCheckAt;

  // The log line holds the run kind, exit code, latest version, folder and decision, e.g. "manual
  // code=0 latest=1.1.0 | <folder>: update 1.0.0→1.1.0".
  EXPECT_THAT(log(), HasSubstr(fmt::format("manual code=0 latest=1.1.0 | {}: update 1.0.0→1.1.0\n",
                                           ext_.string())));
  const std::string requests = nginx_->access_log();
  EXPECT_THAT(requests, HasSubstr("\"GET /downloads/latest.json HTTP/1.1\" 200"));
  EXPECT_THAT(requests, HasSubstr("\"GET /downloads/latest.json.sig HTTP/1.1\" 200"));
  EXPECT_THAT(requests, HasSubstr("\"GET /downloads/morvika-extension-1.1.0.zip HTTP/1.1\" 200"));
  // The user agent carries the updater's own version.
  EXPECT_THAT(requests, HasSubstr(fmt::format("\"MorvikaUpdater/{}\"", settings::kVersion)));
}

TEST_F(Updater, LeavesAnUpToDateOrNewerFolderAloneWithoutDownloading) {
  struct Case {
    const char* installed;
    const char* word;  // the decision in the log
  };
  // The server starts only in the first case, so the access log covers both runs and the final
  // check shows neither fetched a zip. "newer" appears only in the log; the status result is
  // "up-to-date" in both cases.
  for (const Case c : {Case{"1.1.0", "up-to-date"}, Case{"1.2.0", "newer"}}) {
    SCOPED_TRACE(c.installed);
    install(c.installed);
    if (!nginx_) {
      publish("1.1.0");
      serve();
    }
    const Exit e = updater({});
    ASSERT_EQ(e.code, 0) << e.out << e.err << log();
    EXPECT_EQ(manifest_version(), c.installed);
    EXPECT_EQ(read_text(ext_ / "background.js"), fmt::format("// worker {}\n", c.installed));
    const Status s = read_status(ext_);
    EXPECT_EQ(s.lastResult, "up-to-date");
    EXPECT_EQ(s.extVersion, c.installed);
    EXPECT_THAT(log(), HasSubstr(fmt::format("manual code=0 latest=1.1.0 | {}: {}\n", ext_.string(),
                                             c.word)));
  }
  EXPECT_THAT(nginx_->access_log(), Not(HasSubstr(".zip")));
}

TEST_F(Updater, RefusesADocumentChangedAfterSigning) {
  publish("1.1.0");
  std::string doc = read_text(downloads() / "latest.json");
  const auto at = doc.find("release notes");
  ASSERT_NE(at, std::string::npos);
  // Turns the 'r' of "release notes" into 'R'; a one-byte change must fail the signature check
  // with exit code 2.
  doc[at] = 'R';  // one byte
  write_text(downloads() / "latest.json", doc);
  serve();

  const Exit e = updater({});
  EXPECT_EQ(e.code, 2) << e.out << e.err;
  EXPECT_EQ(manifest_version(), "1.0.0");
  const Status s = read_status(ext_);
  EXPECT_EQ(s.lastResult, "verify-failed");
  EXPECT_EQ(s.extVersion, "1.0.0");
  EXPECT_THAT(log(), HasSubstr("manual code=2 latest.json: verify: "));
  EXPECT_THAT(nginx_->access_log(), Not(HasSubstr(".zip")));
}

TEST_F(Updater, RefusesADocumentWithoutItsSignature) {
  publish("1.1.0");
  // A missing signature is a verification failure, not a network error, even though the request
  // itself got a 404.
  fs::remove(downloads() / "latest.json.sig");
  serve();
  const Exit e = updater({});
  EXPECT_EQ(e.code, 2) << e.out << e.err;
  EXPECT_EQ(manifest_version(), "1.0.0");
  EXPECT_EQ(read_status(ext_).lastResult, "verify-failed");
  EXPECT_THAT(nginx_->access_log(), HasSubstr("\"GET /downloads/latest.json.sig HTTP/1.1\" 404"));
}

TEST_F(Updater, ReportsANetworkFailureForAnOverloadedOrMissingServer) {
  publish("1.1.0");
  {
    // Only the document answers 503; the run is still reported as a network failure, with exit
    // code 6.
    serve("    location = /downloads/latest.json { return 503; }\n");
    const Exit e = updater({});
    EXPECT_EQ(e.code, 6) << e.out << e.err;
    EXPECT_EQ(read_status(ext_).lastResult, "network-error");
    EXPECT_THAT(log(), HasSubstr("manual code=6 latest.json: network: "));
    EXPECT_THAT(nginx_->access_log(), HasSubstr("\"GET /downloads/latest.json HTTP/1.1\" 503"));
    // Stopping the server here leaves port_ pointing at a port with no listener for the second
    // run.
    nginx_.reset();
  }
  // Nothing listens on the port any more.
  const Exit e = updater({});
  EXPECT_EQ(e.code, 6) << e.out << e.err;
  EXPECT_EQ(manifest_version(), "1.0.0");
  EXPECT_EQ(read_status(ext_).lastResult, "network-error");
}

TEST_F(Updater, RollsBackToTheBackupAndCanDoSoAgain) {
  publish("1.1.0");
  serve();
  ASSERT_EQ(updater({}).code, 0) << log();
  ASSERT_EQ(manifest_version(), "1.1.0");

  // A second rollback must give the same 1.0.0 tree, so the first one leaves the backup usable.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const Exit e = updater({"--rollback"});
    EXPECT_EQ(e.code, 0) << e.out << e.err << log();
    EXPECT_EQ(manifest_version(), "1.0.0");
    EXPECT_EQ(read_text(ext_ / "background.js"), "// worker 1.0.0\n");
    EXPECT_FALSE(fs::exists(ext_ / "icons" / "new-in-1.1.0.txt"));
    EXPECT_EQ(read_status(ext_).extVersion, "1.0.0");
  }
  EXPECT_THAT(log(), HasSubstr("manual rollback code=0 restored=1\n"));
}

TEST(UpdaterCommandLine, PrintsItsVersionAndRejectsABadFlagWithTheUsageLineInTheReadersLanguage) {
  TempDir dir;
  // No XDG or language variables are set, so the default language applies unless a case sets one.
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.str()}};
  const Exit version = run(MORVIKA_UPDATER_BIN, {"--version"}, env, dir.path());
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "1.0.2\n");

  const Exit bad = run(MORVIKA_UPDATER_BIN, {"--nosuch"}, env, dir.path());
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -nosuch\n" + kUsage + "\n");

  // The reader's language is chosen before the complaint, as a run chooses it.
  auto korean = env;
  korean["LANG"] = "ko_KR.UTF-8";
  const Exit ko = run(MORVIKA_UPDATER_BIN, {"--nosuch"}, korean, dir.path());
  EXPECT_EQ(ko.code, 1);
  EXPECT_EQ(ko.err, "없는 옵션 -nosuch\n" + kUsageKo + "\n");
  auto english = env;
  // MORVIKA_UPDATER_LANG wins over LANG, so this complaint stays in English.
  english["MORVIKA_UPDATER_LANG"] = "en";
  english["LANG"] = "ko_KR.UTF-8";
  const Exit en = run(MORVIKA_UPDATER_BIN, {"--auto", "maybe"}, english, dir.path());
  EXPECT_EQ(en.code, 1);
  EXPECT_EQ(en.err, "--auto takes on or off\n" + kUsage + "\n");
}

}  // namespace
}  // namespace morvika::e2e
