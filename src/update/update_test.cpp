/*
 * Tests UpdateAll end to end against a loopback HTTPS server and temporary folders, and checks the
 * transaction helpers whose results it reports: classify, ResultOf, stagingFailure, InRollout,
 * applyOne and Rollback. The UpdateAllTest fixture serves a release zip and records its digest and
 * size in release. It builds extension folders at chosen versions and runs UpdateAll with a
 * counting clock and an optional failing file writer, expecting the staging folder under data to
 * be gone after every run. Folder contents are compared as path-to-text maps, so a restore can be
 * checked byte for byte. The Dropping fixture prepares a folder that applyOne has already moved to
 * 1.0, so its backup slot records what that release wrote.
 */
#include "update/update.hpp"
#include "transaction/change.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "archive/extract.hpp"
#include "base/sha256.hpp"
#include "build_settings.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"
#include "tests/support/fake_files.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/release_cases.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"
#include "transaction/journal.hpp"

namespace morvika::update {
namespace {

namespace fs = std::filesystem;
using testing::FailingFS;
using ::testing::HasSubstr;
using testing::ManifestRefusedFS;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The path the fake server serves the release at. serveRelease points release.File here, and
// server.requests(kZipPath) counts how many downloads a run made.
const char* const kZipPath = "/downloads/morvika-extension-1.1.zip";

// Maps each regular file's path relative to dir to its text, so two calls compare whole trees with
// ==. The entry named kSlotIndex is skipped, so a backup slot's snapshot can equal the snapshot of
// the folder it copied.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& rel : transaction::regularFiles(dir).files)
    if (rel != transaction::kSlotIndex) out[rel] = read_text(dir + "/" + rel);
  return out;
}

// 2025-03-01T08:15:30.123456Z
base::TimePoint fixedTime() {
  // A fixed instant given in microseconds since the epoch. Its .123456 fraction lets the status
  // check see that LastCheckAt keeps only the milliseconds, .123.
  return base::TimePoint(std::chrono::microseconds(1'740'816'930'123'456LL));
}

// A release 1.1 served by a loopback HTTPS server, and a temporary home for folders and data.
class UpdateAllTest : public ::testing::Test {
 public:
  // The server sets a body or status per path, and reports how often each path was fetched.
  testing::HttpsServer server;
  // Must stay declared after server, because members are initialised in declaration order and this
  // initialiser reads the server's options.
  net::Client client{server.client_options()};
  TempDir tmp;
  // Declared after tmp, whose sub() it calls. It is the updater's data folder, where backups and
  // the staging folder go.
  std::string data = tmp.sub("data");
  // The release UpdateAll is asked to install. serveRelease keeps its digest and size matching the
  // served bytes, and some cases change it afterwards to break verification.
  feed::ExtRelease release;
  std::string zip;
  // Counts world.now calls during one run. run resets it, so a test can read how many timestamps
  // that run took.
  int clockReads = 0;

  // The default release overwrites js/app.js and adds js/added.js, so an updated folder shows both
  // an overwrite and a new file.
  void SetUp() override {
    zip = testing::release_zip("1.1", {{"js/app.js", "new app"}, {"js/added.js", "added"}});
    serveRelease(zip);
  }

  // Serves bytes at kZipPath and describes them in release. version may differ from the zip's own
  // manifest, which tests the version check, for example a 1.1.0 zip announced as 1.1.
  void serveRelease(const std::string& bytes, const std::string& version = "1.1") {
    server.serve(kZipPath, bytes);
    release.Version = version;
    release.File = kZipPath;
    release.Sha256 = base::sha256_hex(bytes);
    release.Size = static_cast<std::int64_t>(bytes.size());
  }

  // Makes an extension folder at version whose js/app.js reads "old app <version>", so a test can
  // tell an untouched file from the release's "new app".
  std::string folder(const std::string& name, const std::string& version) {
    const std::string dir = tmp.sub(name);
    testing::make_extension_folder(dir, version, {{"js/app.js", "old app " + version}});
    return dir;
  }

  // Runs UpdateAll over folders with a world whose os is goos. writer, when not null, is passed as
  // the file writer so tests can inject failures. The options go in the order release, folders,
  // data, force, autoUpdate, policy.
  std::vector<Outcome> run(const std::vector<std::string>& folders, bool force = false,
                           sys::Files* writer = nullptr, std::string_view goos = "linux",
                           bool autoUpdate = true, const Policy& policy = {}) {
    // Each read of the clock moves it on a second, so a second read would show in the stamps.
    clockReads = 0;
    auto clock = [this] { return fixedTime() + std::chrono::seconds(clockReads++); };
    sys::World world;
    world.os = std::string(goos);
    world.now = clock;
    // A default-constructed stop_token can never be asked to stop, so the run goes to its end.
    auto out = UpdateAll(std::stop_token(), client, world,
                         {release, folders, data, force, autoUpdate, policy}, writer);
    // Checked after every run, including failed ones, so a leftover staging folder shows in the
    // test that caused it.
    EXPECT_FALSE(fs::exists(data + "/work")) << "the staging folder is cleaned up";
    return out;
  }
};

// With no folders the run fetches nothing, and it does not even create the data folder.
TEST_F(UpdateAllTest, EmptyListFetchesAndWritesNothing) {
  EXPECT_TRUE(run({}).empty());
  EXPECT_EQ(server.requests(kZipPath), 0);
  EXPECT_FALSE(fs::exists(data));
}

// One folder of each kind, in list order, so each result row can be checked against the matching
// row of want.
TEST_F(UpdateAllTest, EveryRowOfTheOutcomeTable) {
  const std::string older = folder("older", "1.0");
  const std::string same = folder("same", "1.1");
  const std::string newer = folder("newer", "1.2");
  const std::string noManifest = tmp.sub("no-manifest");
  fs::create_directories(noManifest);
  const std::string noFolder = tmp.sub("no-folder");
  const std::string unmarked = tmp.sub("unmarked");
  // A bare manifest holding only a version, unlike the ones folder() writes. It is expected to be
  // reported NotMorvika, as the empty and missing folders are, and left without a status file.
  write_text(unmarked + "/manifest.json", R"({"version": "1.0"})");
  const std::string unreadable = tmp.sub("unreadable");
  fs::create_directories(unreadable + "/manifest.json");  // a folder cannot be read as a file
  const auto oldBefore = snapshot(older);

  const auto out = run({older, same, newer, noManifest, noFolder, unmarked, unreadable}, false,
                       nullptr, "linux", true);
  // One outcome per folder listed, even for folders that are missing or not the extension.
  ASSERT_EQ(out.size(), 7u);
  struct Row {
    Action action;
    std::string from;
    bool err;
    std::string result;
  };
  // Every row reports To as 1.1, skipped rows included. From is the folder's version only where a
  // manifest was read. Only the unreadable manifest gives an error, and that error is classified
  // as a write failure.
  const Row want[] = {
      {Action::Update, "1.0", false, "updated"},   {Action::UpToDate, "1.1", false, "up-to-date"},
      {Action::Newer, "1.2", false, "up-to-date"}, {Action::NotMorvika, "", false, ""},
      {Action::NotMorvika, "", false, ""},         {Action::NotMorvika, "", false, ""},
      {Action::Update, "", true, "write-failed"},
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(out[i].Dir);
    EXPECT_EQ(out[i].Action, want[i].action);
    EXPECT_EQ(out[i].From, want[i].from);
    EXPECT_EQ(out[i].To, "1.1");
    EXPECT_EQ(out[i].Err.has_value(), want[i].err);
    EXPECT_EQ(out[i].Result, want[i].result);
  }
  EXPECT_EQ(out[0].Dir, older);
  // The write sentinel prefixes the text with "write: ", followed by the failed read of the
  // manifest.
  EXPECT_TRUE(base::is(*out[6].Err, Sentinel::write));
  EXPECT_THAT(out[6].Err->text(), ::testing::StartsWith("write: read "));
  // Only the older folder needs the release, so one download serves the run.
  EXPECT_EQ(server.requests(kZipPath), 1);
  // A count of 1 means the whole run took a single timestamp, which every status file shares.
  EXPECT_EQ(clockReads, 1);

  // The updated folder holds the release; files it lacks stay.
  auto after = snapshot(older);
  EXPECT_EQ(after["js/app.js"], "new app");
  EXPECT_EQ(after["js/added.js"], "added");
  EXPECT_EQ(after["manifest.json"], testing::extension_manifest("1.1"));
  // The backup slot for the older folder holds exactly the files it had before the update.
  EXPECT_EQ(snapshot(transaction::BackupDir(data, older, "linux")), oldBefore);

  // Status files: one stamp for the run, in every folder that holds the extension.
  const std::map<std::string, std::pair<std::string, std::string>> statuses = {
      {older, {"updated", "1.1"}},
      {same, {"up-to-date", "1.1"}},
      {newer, {"up-to-date", "1.2"}},
      {unreadable, {"write-failed", ""}},
  };
  // Each folder that holds the extension gets a status file, the failed one included. ExtVersion
  // is the version now installed, and it is empty where the manifest could not be read.
  for (const auto& [dir, want] : statuses) {
    SCOPED_TRACE(dir);
    auto st = state::ReadStatus(dir);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Schema, 1);
    EXPECT_TRUE(st->AutoUpdate);
    // The clock's .123456 fraction is cut to .123, not rounded, in the stamp.
    EXPECT_EQ(st->LastCheckAt, "2025-03-01T08:15:30.123Z");
    EXPECT_EQ(st->LastResult, want.first);
    EXPECT_EQ(st->UpdaterVersion, settings::kVersion);
    EXPECT_EQ(st->ExtVersion, want.second);
  }
  // Folders that are not the extension get no status file, and the missing folder is not created
  // by the run.
  for (const std::string& dir : {noManifest, unmarked}) {
    EXPECT_FALSE(fs::exists(dir + "/morvika-updater.json")) << dir;
  }
  EXPECT_FALSE(fs::exists(noFolder));
}

// No folder here is older than the release, so there is nothing to install and nothing is
// downloaded. The autoUpdate flag passed as false is what the status records.
TEST_F(UpdateAllTest, NothingToUpdateCostsNoDownload) {
  const std::string same = folder("same", "1.1");
  const std::string newer = folder("newer", "2.0");
  const auto out = run({same, newer}, false, nullptr, "linux", false);
  EXPECT_EQ(out[0].Result, "up-to-date");
  EXPECT_EQ(out[1].Result, "up-to-date");
  EXPECT_EQ(server.requests(kZipPath), 0);
  EXPECT_FALSE(state::ReadStatus(same)->AutoUpdate);
}

// The progress the run passes in hears the release's download, to its end.
TEST_F(UpdateAllTest, TheDownloadsProgressGoesToWhomThePolicyNames) {
  const std::string dir = folder("ext", "1.0");
  std::vector<std::tuple<std::int64_t, std::int64_t, bool>> heard;
  Policy policy;
  // Records each (done, total, finished) report in order.
  policy.progress = [&](std::int64_t done, std::int64_t total, bool finished) {
    heard.emplace_back(done, total, finished);
  };
  const auto out = run({dir}, false, nullptr, "linux", true, policy);
  ASSERT_EQ(out[0].Result, "updated") << (out[0].Err ? out[0].Err->text() : "");
  const auto size = static_cast<std::int64_t>(zip.size());
  ASSERT_FALSE(heard.empty());
  // The last report carries the zip's whole size for both done and total, with finished set.
  EXPECT_EQ(heard.back(), std::make_tuple(size, size, true));
}

// --force installs the release again over its own version, never over a newer one.
TEST_F(UpdateAllTest, ForceReinstallsTheSameVersionAndLeavesANewerFolder) {
  const std::string same = folder("same", "1.1");
  const std::string newer = folder("newer", "1.3");
  // With force, a folder already at 1.1 is Update, but one at 1.3 stays Newer.
  const auto out = run({same, newer}, /*force=*/true);
  EXPECT_EQ(out[0].Action, Action::Update);
  EXPECT_EQ(out[0].Result, "updated");
  EXPECT_EQ(read_text(same + "/js/app.js"), "new app");
  EXPECT_EQ(state::ReadStatus(same)->ExtVersion, "1.1");
  EXPECT_EQ(out[1].Action, Action::Newer);
  EXPECT_EQ(out[1].Result, "up-to-date");
  EXPECT_EQ(out[1].From, "1.3");
  // The newer folder's files and manifest are untouched even with force.
  EXPECT_EQ(read_text(newer + "/js/app.js"), "old app 1.3");
  EXPECT_EQ(extcheck::ReadVersion(newer)->version, "1.3");
  // A single download serves the forced reinstall.
  EXPECT_EQ(server.requests(kZipPath), 1);
}

// Two folders need the release. Writes fail only under first/js, so the second folder's update
// goes ahead on the same download.
TEST_F(UpdateAllTest, SharedDownloadAndAFailedFolderRestoredByteForByte) {
  const std::string first = folder("first", "1.0");
  const std::string second = folder("second", "0.9");
  // A status file already exists and the run rewrites it, so it is dropped from both snapshots
  // before they are compared.
  write_text(first + "/morvika-updater.json", "{}\n");
  const auto firstBefore = snapshot(first);
  FailingFS failing;
  failing.under = first + "/js";

  const auto out = run({first, second}, false, &failing);
  EXPECT_EQ(server.requests(kZipPath), 1);
  // The first failing write ends that folder's update, so the writer fails exactly once. The error
  // names js/added.js, the file the release adds.
  EXPECT_EQ(failing.failures, 1);
  ASSERT_TRUE(out[0].Err.has_value());
  EXPECT_EQ(out[0].Result, "write-failed");
  EXPECT_THAT(out[0].Err->text(), ::testing::StartsWith("write: js/added.js: open "));
  EXPECT_EQ(out[1].Result, "updated");
  EXPECT_FALSE(out[1].Err.has_value());

  auto firstAfter = snapshot(first);
  const auto st = state::ReadStatus(first);
  ASSERT_TRUE(st.has_value());
  // A failed update leaves the recorded version at the one still installed.
  EXPECT_EQ(st->ExtVersion, "1.0");
  EXPECT_EQ(st->LastResult, "write-failed");
  firstAfter.erase("morvika-updater.json");
  auto firstWant = firstBefore;
  firstWant.erase("morvika-updater.json");
  // Apart from the status file, the first folder is back exactly as it was.
  EXPECT_EQ(firstAfter, firstWant);
  EXPECT_EQ(read_text(second + "/js/app.js"), "new app");
  // Each folder gets its own backup slot, and each slot holds a manifest, the failed folder's too.
  EXPECT_NE(transaction::BackupDir(data, first, "linux"),
            transaction::BackupDir(data, second, "linux"));
  EXPECT_TRUE(fs::exists(transaction::BackupDir(data, first, "linux") + "/manifest.json"));
  EXPECT_TRUE(fs::exists(transaction::BackupDir(data, second, "linux") + "/manifest.json"));
}

// Every write in the folder is denied. Only "darwin" turns this into needs-permission; Windows,
// Linux and an empty os all give write-failed, and the folder is restored in every case.
TEST_F(UpdateAllTest, PermissionFaultDuringOverwriteByPlatform) {
  struct Case {
    std::string goos;
    std::string result;
  };
  const Case cases[] = {{"windows", "write-failed"},
                        {"linux", "write-failed"},
                        {"", "write-failed"},
                        {"darwin", "needs-permission"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.goos);
    // The platform name is part of the folder name, so each case gets a fresh folder in the same
    // tmp.
    const std::string dir = folder("ext-" + c.goos, "1.0");
    const auto before = snapshot(dir);
    FailingFS failing;
    failing.under = dir;
    failing.code = std::errc::permission_denied;
    const auto out = run({dir}, false, &failing, c.goos);
    EXPECT_EQ(out[0].Result, c.result);
    EXPECT_THAT(out[0].Err->text(), HasSubstr("permission denied"));
    auto after = snapshot(dir);
    after.erase("morvika-updater.json");
    EXPECT_EQ(after, before);
  }
}

TEST_F(UpdateAllTest, OverwriteAndRestoreBothFailing) {
  const std::string dir = folder("ext", "1.0");
  FailingFS failing;
  failing.under = dir + "/js";
  // Before the failure, put a folder where the backup's js/app.js must go back.
  failing.before_failing = [&] {
    fs::remove(dir + "/js/app.js");
    write_text(dir + "/js/app.js/x", "in the way");
  };
  // Run as darwin. The expected result is still write-failed with the write sentinel, not
  // needs-permission.
  const auto out = run({dir}, false, &failing, "darwin");
  ASSERT_TRUE(out[0].Err.has_value());
  EXPECT_EQ(out[0].Result, "write-failed");
  EXPECT_TRUE(base::is(*out[0].Err, Sentinel::write));
  const std::string& text = out[0].Err->text();
  // The text starts with the overwrite's failure and then appends the restore's own failure, which
  // names js/app.js as a directory.
  EXPECT_THAT(text, ::testing::StartsWith("write: js/added.js: open "));
  EXPECT_THAT(text, HasSubstr(" (되돌리기도 실패: "));
  EXPECT_THAT(text, HasSubstr("js/app.js: is a directory)"));
}

// Each case breaks the download or its verification. Every folder that needs the release gets the
// same error and result, the folder already at 1.1 is unaffected, and no backup is made.
TEST_F(UpdateAllTest, StagingFailureReachesEveryFolderOnTheList) {
  struct Case {
    const char* name;
    std::function<void(UpdateAllTest&)> setup;
    std::string result;
    std::string text;  // prefix of the error text
  };
  // 503 and 404 count as network errors, but 404 is reported as not available yet. 403, a wrong
  // digest, a mismatched unpacked version and a zip that fails its CRC check count as verification
  // failures.
  const std::vector<Case> cases = {
      {"server busy", [](UpdateAllTest& t) { t.server.status(kZipPath, 503); }, "network-error",
       "network: 503"},
      // Announced before its upload: a later run finds it, nothing failed to verify.
      {"not there yet", [](UpdateAllTest& t) { t.server.status(kZipPath, 404); }, "network-error",
       "network: not available yet: "},
      {"refused", [](UpdateAllTest& t) { t.server.status(kZipPath, 403); }, "verify-failed",
       "verify: zip 주소 응답 403"},
      {"digest differs", [](UpdateAllTest& t) { t.release.Sha256 = std::string(64, '0'); },
       "verify-failed", "verify: sha256 이 다름"},
      {"unpacked version differs",
       [](UpdateAllTest& t) { t.serveRelease(testing::release_zip("1.1.0"), "1.1"); },
       "verify-failed", "verify: 새 판 버전 1.1.0 가 latest.json 1.1 와 다름"},
      {"damaged archive",
       [](UpdateAllTest& t) {
         t.serveRelease(testing::corrupt_crc_zip("morvika-extension/manifest.json",
                                                 testing::extension_manifest("1.1")));
       },
       "verify-failed", "verify: 풀기 실패"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the default release, since the previous case changed the
    // server's status or release.
    serveRelease(zip);
    c.setup(*this);
    // Folder names carry the case name, so each case works on fresh folders.
    const std::string a = folder(std::string("a-") + c.name, "1.0");
    const std::string b = folder(std::string("b-") + c.name, "0.5");
    const std::string same = folder(std::string("same-") + c.name, "1.1");
    const auto aBefore = snapshot(a);
    const auto out = run({a, same, b});
    ASSERT_TRUE(out[0].Err.has_value());
    ASSERT_TRUE(out[2].Err.has_value());
    EXPECT_THAT(out[0].Err->text(), ::testing::StartsWith(c.text));
    // Both folders report the identical text, because one shared staging step failed for both.
    EXPECT_EQ(out[0].Err->text(), out[2].Err->text());
    EXPECT_EQ(out[0].Result, c.result);
    EXPECT_EQ(out[2].Result, c.result);
    EXPECT_EQ(out[1].Result, "up-to-date");
    // A staging failure comes before any backup, so no slot exists for either folder.
    EXPECT_FALSE(fs::exists(transaction::BackupDir(data, a, "linux")));
    EXPECT_FALSE(fs::exists(transaction::BackupDir(data, b, "linux")));
    auto aAfter = snapshot(a);
    aAfter.erase("morvika-updater.json");
    EXPECT_EQ(aAfter, aBefore);
    // The status still records the versions the folders had: 1.0 and 0.5.
    EXPECT_EQ(state::ReadStatus(a)->ExtVersion, "1.0");
    EXPECT_EQ(state::ReadStatus(b)->ExtVersion, "0.5");
    EXPECT_EQ(state::ReadStatus(b)->LastResult, c.result);
  }
}

// A missing error stays missing. An error that already carries a sentinel passes through
// unchanged. A bare OS error becomes permission only for darwin with permission denied, and write
// otherwise, with the sentinel's name prefixed to its text.
TEST(ClassifyTest, Table) {
  const Error denied = Error::os(std::make_error_code(std::errc::permission_denied), "open x");
  const Error other = Error::os(std::make_error_code(std::errc::no_space_on_device), "write x");
  EXPECT_FALSE(transaction::classify("darwin", std::nullopt).has_value());
  for (Sentinel s : {Sentinel::write, Sentinel::permission, Sentinel::verify, Sentinel::network}) {
    const Error e = base::wrapw(s, other);
    EXPECT_EQ(transaction::classify("darwin", e)->text(), e.text());
    EXPECT_EQ(transaction::classify("darwin", e)->sentinel(), s);
  }
  struct Case {
    const char* goos;
    Error err;
    Sentinel want;
    std::string text;
  };
  const Case cases[] = {
      {"darwin", denied, Sentinel::permission, "permission: open x: permission denied"},
      {"linux", denied, Sentinel::write, "write: open x: permission denied"},
      {"windows", denied, Sentinel::write, "write: open x: permission denied"},
      {"darwin", other, Sentinel::write, "write: write x: no space left on device"},
      {"darwin", Error::of(Sentinel::no_backup), Sentinel::write, "write: 되돌릴 백업이 없습니다"},
  };
  for (const Case& c : cases) {
    auto got = transaction::classify(c.goos, c.err);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sentinel(), c.want) << c.goos << " " << c.err.text();
    EXPECT_EQ(got->text(), c.text);
  }
  // On Linux the sentinel becomes write, but the OS error code stays inside, so is_permission
  // still finds it.
  EXPECT_TRUE(base::is_permission(*transaction::classify("linux", denied)))
      << "the OS code is kept";
}

// A full disk gives write-failed even when the download step wrapped it as a network error. A
// refused connection keeps network-error.
TEST(StagingFailureTest, AFullDiskIsAWriteFailureWhicheverStepMetIt) {
  const Error full = Error::os(std::make_error_code(std::errc::no_space_on_device), "write z");
  const Error refused = Error::os(std::make_error_code(std::errc::connection_refused), "connect");
  struct Case {
    Error err;
    std::string result;
  };
  const Case cases[] = {
      {base::wrapw(Sentinel::network, full), "write-failed"},  // writing the download
      {base::wrapw(Sentinel::write, full), "write-failed"},
      {base::wrapw(Sentinel::network, refused), "network-error"},
      {base::wrapw(Sentinel::verify, "sha256 이 다름"), "verify-failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transaction::ResultOf(stagingFailure(c.err)), c.result) << c.err.text();
  }
}

// No error gives an empty result. Each sentinel maps to its own result name. An error with no
// sentinel, or with locked, counts as write-failed.
TEST(ResultOfTest, Table) {
  EXPECT_EQ(transaction::ResultOf(std::nullopt), "");
  EXPECT_EQ(transaction::ResultOf(base::wrapw(Sentinel::verify, "x")), "verify-failed");
  EXPECT_EQ(transaction::ResultOf(base::wrapw(Sentinel::network, "x")), "network-error");
  EXPECT_EQ(transaction::ResultOf(base::wrapw(Sentinel::permission, "x")), "needs-permission");
  EXPECT_EQ(transaction::ResultOf(base::wrapw(Sentinel::write, "x")), "write-failed");
  EXPECT_EQ(transaction::ResultOf(Error("close: input/output error")), "write-failed");
  EXPECT_EQ(transaction::ResultOf(Error::of(Sentinel::locked)), "write-failed");
}

// InRollout is tried on 2000 random 16-byte ids written as hex. The share is a percentage from 0
// to 100.
TEST(Rollout, SharesFromNoneToAllWithTheSameInstallsFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // 33 bytes: 32 hex digits plus the terminating NUL that sodium_bin2hex writes.
    char hex[33];
    sodium_bin2hex(hex, sizeof hex, b, sizeof b);
    ids.emplace_back(hex);
  }
  int atTen = 0, both = 0;
  for (const std::string& id : ids) {
    EXPECT_FALSE(InRollout(id, "1.1.0", 0));
    EXPECT_TRUE(InRollout(id, "1.1.0", 100));
    // Whoever has it at one share keeps it at every larger share.
    bool had = false;
    for (int share = 0; share <= 100; ++share) {
      const bool in = InRollout(id, "1.1.0", share);
      // Membership must not drop as the share grows.
      EXPECT_TRUE(in || !had) << id << " dropped out at " << share;
      had = in;
    }
    atTen += InRollout(id, "1.1.0", 10);
    both += InRollout(id, "1.1.0", 10) && InRollout(id, "1.2.0", 10);
  }
  // About a tenth; and the next release's first tenth is another group (about a tenth of it).
  EXPECT_NEAR(atTen, 200, 60);
  // If the two versions chose independently, about 2000 × 0.1 × 0.1 = 20 ids would be in both at
  // 10%. Fewer than 60 shows the groups differ by version.
  EXPECT_LT(both, 60);
}

TEST_F(UpdateAllTest, AStagedReleaseWaitsForThisInstallsTurn) {
  const std::string older = folder("older", "1.0");
  const std::string same = folder("same", "1.1");
  const auto before = testing::tree_of(older);
  Policy notYet;
  // An install outside the rollout is held, not updated: result update-held with Held "rollout",
  // no error, no download, and its tree and recorded version unchanged.
  notYet.inRollout = false;
  auto out = run({older, same}, false, nullptr, "linux", true, notYet);
  EXPECT_EQ(out[0].Result, "update-held");
  EXPECT_EQ(out[0].Held, "rollout");
  EXPECT_FALSE(out[0].Err);
  EXPECT_EQ(out[1].Result, "up-to-date") << "a folder at the release stays as it is";
  EXPECT_EQ(testing::tree_of(older), before);
  EXPECT_EQ(server.requests(kZipPath), 0) << "nothing is downloaded";
  EXPECT_EQ(state::ReadStatus(older)->LastResult, "update-held");
  EXPECT_EQ(state::ReadStatus(older)->ExtVersion, "1.0");

  Policy bad;
  // A release marked bad is held for the same folder with Held "bad".
  bad.bad = true;
  out = run({older}, false, nullptr, "linux", true, bad);
  EXPECT_EQ(out[0].Held, "bad");
  EXPECT_EQ(testing::tree_of(older), before);

  // --force takes it at once.
  out = run({older}, true, nullptr, "linux", true, notYet);
  EXPECT_EQ(out[0].Result, "updated");
  // The forced run downloads and installs despite inRollout being false.
  EXPECT_EQ(read_text(older + "/js/app.js"), "new app");
}

TEST_F(UpdateAllTest, AFolderWhoseBrowserIsOlderThanTheReleasesMinimumStays) {
  // The zip is built by hand so its manifest can require browser version 121 while carrying the
  // extension key.
  const std::string zip121 = testing::ZipBuilder()
                                 .file("morvika-extension/manifest.json",
                                       R"({"manifest_version": 3, "name": "M", "version": "1.1",
                                           "minimum_chrome_version": "121", "key": ")" +
                                           std::string(testing::kExtensionKey) + "\"}")
                                 .bytes();
  serveRelease(zip121);
  const std::string old = folder("old-browser", "1.0");
  const std::string current = folder("current-browser", "1.0");
  const std::string unknown = folder("no-record", "1.0");
  const auto before = testing::tree_of(old);
  Policy p;
  // The browser version used for each folder. An empty string means none is recorded.
  p.browserVersion = [&](const std::string& dir) -> std::string {
    if (dir == old) return "120.0.6099.224";
    if (dir == current) return "121.0.6167.85";
    return "";
  };
  // force is on, yet the folder whose browser reports 120 is still held. It reports the browser it
  // found and the minimum the release needs, and its tree is left as it was.
  const auto out = run({old, current, unknown}, true, nullptr, "linux", true, p);
  EXPECT_EQ(out[0].Result, "update-held");
  EXPECT_EQ(out[0].Held, "browser");
  EXPECT_EQ(out[0].Browser, "120.0.6099.224");
  EXPECT_EQ(out[0].Needs, "121");
  EXPECT_EQ(testing::tree_of(old), before);
  EXPECT_EQ(out[1].Result, "updated");
  EXPECT_EQ(out[2].Result, "updated") << "no recorded browser: updated as before";
}

// A folder the program updated to 1.0, so its slot records what 1.0 wrote, and release 1.1,
// which drops "old.js", "lib/old.js" and the localisation with "default_locale".
struct Dropping {
  TempDir tmp;
  // Declared after tmp, since these initialisers call tmp.sub.
  std::string folder = tmp.sub("ext"), data = tmp.sub("data");
  // v10 and hand hold the same 1.0 tree. v10 is applied as a release, and hand is copied to make
  // folders installed without any slot record.
  std::string v10 = tmp.sub("v10"), v11 = tmp.sub("v11"), hand = tmp.sub("hand");

  Dropping() {
    // The folder starts at 0.9 with its own app.js.
    testing::make_extension_folder(folder, "0.9", {{"app.js", "0.9"}});
    for (const std::string& dir : {v10, hand}) {
      write_text(dir + "/manifest.json",
                 testing::manifest_with(R"("default_locale": "en")", "\"1.0\""));
      write_text(dir + "/app.js", "1.0");
      write_text(dir + "/old.js", "old");
      write_text(dir + "/lib/old.js", "old lib");
      write_text(dir + "/_locales/en/messages.json", "{}");
    }
    testing::make_extension_folder(v11, "1.1", {{"app.js", "1.1"}});
    // applyOne returns nullopt on success. After this step the folder's slot records the files 1.0
    // wrote.
    EXPECT_EQ(transaction::applyOne(v10, folder, data, nullptr, "linux"), std::nullopt);
  }
};

// The 1.1 update removes files the slot says 1.0 wrote, as long as their bytes are unchanged, and
// it removes folders left empty by that. Files the person added or changed stay.
TEST(DroppedFiles, TheOldReleasesFilesLeaveAndThePersonsStay) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> edits;  // written into the folder at 1.0 first
    std::vector<std::string> gone;             // files and folders the update removes
    std::vector<std::string> kept;             // files it leaves as they were
  };
  const std::vector<Case> cases = {
      {"unchanged files of 1.0 leave, with the folders they empty",
       {},
       {"old.js", "lib", "_locales"},
       {}},
      {"a person's own file stays, and so does its folder",
       {{"lib/mine.txt", "mine"}, {"notes.txt", "mine"}},
       {"old.js", "lib/old.js", "_locales"},
       {"lib/mine.txt", "notes.txt"}},
      {"a file of 1.0 the person changed stays",
       {{"old.js", "edited"}},
       {"lib", "_locales"},
       {"old.js"}},
  };
  for (const Case& c : cases) {
    Dropping d;
    // Edits are made after 1.0 was applied, so they differ from what the slot recorded.
    for (const auto& [rel, text] : c.edits)
      write_text(d.folder + "/" + rel, text);
    const auto before = snapshot(d.folder);
    ASSERT_EQ(transaction::applyOne(d.v11, d.folder, d.data, nullptr, "linux"), std::nullopt)
        << c.what;
    for (const std::string& rel : c.gone)
      EXPECT_FALSE(fs::exists(d.folder + "/" + rel)) << c.what << ": " << rel;
    for (const std::string& rel : c.kept)
      EXPECT_EQ(read_text(d.folder + "/" + rel), before.at(rel)) << c.what << ": " << rel;
    EXPECT_EQ(read_text(d.folder + "/app.js"), "1.1") << c.what;
    // The backup holds what left: a rollback brings it all back.
    ASSERT_TRUE(transaction::Rollback(d.folder, d.data, "linux")) << c.what;
    EXPECT_EQ(snapshot(d.folder), before) << c.what;
  }
}

// A folder installed by hand holds no record of what its release owned: the patch it is
// updated by names the files its version had.
TEST(DroppedFiles, APatchsRemovedListServesForTheVersionItStartsFrom) {
  Dropping d;
  const std::string folder = d.tmp.sub("by-hand");
  fs::copy(d.hand, folder, fs::copy_options::recursive);
  // Names the version the removal list applies to, the files that version had, and an empty
  // retired map.
  const transaction::Removed removed{
      "1.0", {"old.js", "lib/old.js", "_locales/en/messages.json", "../x"}, {}};
  ASSERT_EQ(transaction::applyOne(d.v11, folder, d.data, nullptr, "linux", nullptr, false, nullptr,
                                  &removed),
            std::nullopt);
  // Only the release's own files remain, and the emptied _locales folder is gone.
  EXPECT_THAT(transaction::regularFiles(folder).files,
              ::testing::ElementsAre("app.js", "manifest.json"));
  EXPECT_FALSE(fs::exists(folder + "/_locales"));

  // For another version the list says nothing: the old "_locales" would stay, and the
  // browser would refuse the folder, so nothing is written.
  const std::string other = d.tmp.sub("other");
  fs::copy(d.hand, other, fs::copy_options::recursive);
  const auto before = snapshot(other);
  // The list is for 0.9 while the folder holds 1.0, so it is not used. The leftover localisation
  // is then refused as a verification failure, and the folder is left untouched.
  const transaction::Removed elsewhere{"0.9", removed.files, {}};
  auto err = transaction::applyOne(d.v11, other, d.data, nullptr, "linux", nullptr, false, nullptr,
                                   &elsewhere);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(*err, Sentinel::verify));
  EXPECT_EQ(snapshot(other), before);
}

// A folder installed by hand at a version no patch starts from: the signed document's list of
// what earlier releases had, with their bytes, says which of its files are release files.
TEST(DroppedFiles, TheRetiredListServesForAnyVersionWhereTheBytesMatch) {
  const std::string locale = "_locales/en/messages.json";
  // Maps each path earlier releases had to the SHA-256 hex digests of the bytes they shipped. A
  // file leaves only when its digest is in its list: old.js matches through "old", the second of
  // its two digests.
  const std::map<std::string, std::vector<std::string>> retired = {
      {"old.js", {base::sha256_hex("older"), base::sha256_hex("old")}},
      {"lib/old.js", {base::sha256_hex("old lib")}},
      {locale, {base::sha256_hex("{}")}},
  };
  struct Case {
    std::string what;
    std::map<std::string, std::string> edits;  // written into the hand-installed folder first
    std::vector<std::string> left;             // the folder's files after the update
    std::string refused;                       // the file named when the update is refused
  };
  const std::vector<Case> cases = {
      {"every release file leaves", {}, {"app.js", "manifest.json"}, ""},
      {"a file no release had stays",
       {{"notes.txt", "mine"}},
       {"app.js", "manifest.json", "notes.txt"},
       ""},
      {"a retired file with other bytes stays",
       {{"old.js", "edited"}},
       {"app.js", "manifest.json", "old.js"},
       ""},
      {"a changed localisation stays, and the browser would refuse the folder",
       {{locale, R"({"x": {"message": "mine"}})"}},
       {},
       locale},
  };
  for (const Case& c : cases) {
    Dropping d;
    const std::string folder = d.tmp.sub("by-hand");
    fs::copy(d.hand, folder, fs::copy_options::recursive);
    for (const auto& [rel, text] : c.edits)
      write_text(folder + "/" + rel, text);
    const auto before = snapshot(folder);
    // No patch from this folder's version: only the document's list knows the files.
    transaction::Removed removed{"0.9", {}, retired};
    auto err = transaction::applyOne(d.v11, folder, d.data, nullptr, "linux", nullptr, false,
                                     nullptr, &removed);
    // A refused case names the offending file under the default_locale rule and leaves the folder
    // unchanged.
    if (!c.refused.empty()) {
      ASSERT_TRUE(err) << c.what;
      EXPECT_TRUE(base::is(*err, Sentinel::verify)) << c.what;
      EXPECT_THAT(err->text(), HasSubstr("(규칙 default_locale): " + c.refused)) << c.what;
      EXPECT_EQ(snapshot(folder), before) << c.what;
      continue;
    }
    ASSERT_EQ(err, std::nullopt) << c.what << ": " << err->text();
    EXPECT_EQ(transaction::regularFiles(folder).files, c.left) << c.what;
    // The backup holds what left: a rollback brings the hand-installed folder back whole.
    ASSERT_TRUE(transaction::Rollback(folder, d.data, "linux")) << c.what;
    EXPECT_EQ(snapshot(folder), before) << c.what;
  }
}

// The folder as it will be is checked as the browser loads it, before the backup: a file that
// stays and makes the browser refuse the folder refuses the update, naming that file.
TEST(DroppedFiles, AFileThatStaysAndTheBrowserRefusesStopsTheUpdate) {
  // Each file stays after the update and would make the browser refuse the folder: a localisation
  // the person added or changed, or a top-level folder starting with "_".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"_locales/ko/messages.json", "(규칙 default_locale): _locales/ko/messages.json"},
      {"_locales/en/messages.json", "(규칙 default_locale): _locales/en/messages.json"},
      {"_mine/x.js", "(규칙 reserved-names): _mine/x.js"},
  };
  for (const auto& [rel, says] : cases) {
    Dropping d;
    write_text(d.folder + "/" + rel, "{\"mine\": 1}");  // the person's own, or changed
    const auto before = snapshot(d.folder);
    // The slot's index is read before the attempt, to show that a refused update does not rewrite
    // the backup.
    const std::string slot = transaction::BackupDir(d.data, d.folder, "linux");
    const std::string index = read_text(slot + "/" + std::string(transaction::kSlotIndex));
    auto err = transaction::applyOne(d.v11, d.folder, d.data, nullptr, "linux");
    ASSERT_TRUE(err) << rel;
    EXPECT_TRUE(base::is(*err, Sentinel::verify)) << rel;
    EXPECT_THAT(err->text(), HasSubstr(says));
    EXPECT_EQ(snapshot(d.folder), before) << rel;
    EXPECT_EQ(read_text(slot + "/" + std::string(transaction::kSlotIndex)), index)
        << rel << ": the backup";
  }
}

// ManifestRefusedFS makes the update fail after it has started writing. The folder comes back
// whole, removed files included.
TEST(DroppedFiles, AFailedUpdateBringsTheRemovedFilesBackAndTheNextTakesThem) {
  Dropping d;
  const auto before = snapshot(d.folder);
  ManifestRefusedFS refused;
  auto err = transaction::applyOne(d.v11, d.folder, d.data, &refused, "linux");
  ASSERT_TRUE(err);
  EXPECT_EQ(snapshot(d.folder), before);
  // The failed update's backup still knows what 1.0 owned: the next try takes it away.
  ASSERT_EQ(transaction::applyOne(d.v11, d.folder, d.data, nullptr, "linux"), std::nullopt);
  // The retry succeeds and leaves only the 1.1 release's files.
  EXPECT_THAT(transaction::regularFiles(d.folder).files,
              ::testing::ElementsAre("app.js", "manifest.json"));
}

}  // namespace
}  // namespace morvika::update
