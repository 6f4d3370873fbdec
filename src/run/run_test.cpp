/*
 * Drives Run end to end against a local HTTPS server, a fake world with a settable clock and
 * recorded pauses, and a front end that records its calls. Each test checks exit codes, the order
 * of front-end calls, log lines, status files and folder contents. RunTest gives each test a
 * temporary home, a fixture signing key and helpers. folder builds an extension folder whose
 * app.js reads "old <version>"; publish and publishZip serve a release zip together with its
 * signed latest.json. Many tests call Run several times on one fixture, so what a run leaves in
 * the data folder feeds the next run: known folders, installs, backups, the releasedAt already
 * seen, and the install ID.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include <fmt/format.h>
#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "run/run.hpp"
#include "run/test_fakes.hpp"
#include "state/state.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/release_cases.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/world.hpp"
#include "tests/support/zip_builder.hpp"
#include "ui/summary.hpp"

namespace morvika::run {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace t = morvika::testing;

// The single instant every test starts from. LastCheckAt stamps written by a run are compared with
// its UTC form in milliseconds.
const base::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25} + 6h;

class RunTest : public ::testing::Test {
 protected:
  t::TempDir tmp;
  std::string home = tmp.sub("home");
  t::HttpsServer server;
  t::TestKey key = t::TestKey::fixture();
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  t::FakeWorld fake;
  // These are references into fake: tests read the recorded pauses and move the clock through
  // them. A test that needs time to pass while Run pauses installs its own world.sleep that also
  // advances now.
  std::vector<Duration>& slept = fake.sleeps;
  base::TimePoint& now = fake.now;

  // Runs after the members above exist, because now refers into fake.
  RunTest() { now = kNow; }
  int settings_opened = 0;

  // goos decides which data-folder layout and rules Run uses. The jitter is fixed at seven minutes
  // so a delay can be recognised, and opening the settings only counts.
  Deps deps(std::string goos = "linux") {
    std::filesystem::create_directories(home);
    Deps d;
    d.world = fake.world(std::move(goos), home);
    d.HTTP = std::make_shared<net::Client>(server.client_options());
    d.UI = ui;
    d.Lang = "en";
    d.Jitter = [] { return Duration(7min); };
    d.OpenSettings = [this] { ++settings_opened; };
    return d;
  }
  // This is the Linux layout only; tests on another system read that system's own paths.
  std::string dataDir() const { return home + "/.local/share/morvika/updater"; }
  std::string logText() const { return t::read_text(dataDir() + "/update.log"); }
  std::string folder(const std::string& name, const std::string& version) {
    auto dir = tmp.path() / name;
    t::make_extension_folder(dir, version, {{"app.js", "old " + version}});
    return dir.string();
  }
  void publish(const std::string& version, bool good_signature = true,
               const std::string& released_at = "") {
    publishZip(version, t::release_zip(version, {{"app.js", "new " + version}}), good_signature,
               released_at);
  }
  // extra is placed inside the JSON object, so it must begin with a comma, as in ",\"rollout\":0".
  // A bad signature is made over the document plus one space, so it no longer matches what is
  // served.
  void publishZip(const std::string& version, const std::string& zip, bool good_signature = true,
                  const std::string& released_at = "", const std::string& extra = "") {
    std::string doc = fmt::format(
        R"({{"version":"{}","file":"/downloads/ext.zip","sha256":"{}","size":{},"releasedAt":"{}"{}}})",
        version, base::sha256_hex(zip), zip.size(), released_at, extra);
    server.serve("/downloads/ext.zip", zip);
    server.serve("/downloads/latest.json", doc);
    server.serve("/downloads/latest.json.sig", key.sign_base64(good_signature ? doc : doc + " "));
  }
};

TEST_F(RunTest, NoFolderEndsWith3AfterOfferingThePicker) {
  // With no Dir and nothing found, the picker is offered. The recording front end picks nothing
  // here, so the run ends with code 3.
  EXPECT_EQ(run::Run({}, Args{}, deps()), 3);
  EXPECT_THAT(ui->calls, ElementsAre("Start", "PickDir", "Done(3)", "Close"));
  EXPECT_TRUE(ui->summary->PickTried);
  EXPECT_THAT(logText(), HasSubstr(" manual code=3 확장 폴더 없음\n"));
}

// A background run replaces the recording front end with the silent one, so no call is recorded
// even though Run still talks to a front end.
TEST_F(RunTest, BackgroundRunAlwaysUsesTheSilentFrontEnd) {
  Args a;
  a.Background = true;
  EXPECT_EQ(run::Run({}, a, deps()), 3);
  EXPECT_TRUE(ui->calls.empty());
  EXPECT_THAT(logText(), HasSubstr(" background code=3 확장 폴더 없음\n"));
}

// The whole successful path: file contents replaced, the log line in its format, the status
// stamped with the run's clock, the folder remembered, and the lock file gone.
TEST_F(RunTest, UpdatesAFolderEndToEnd) {
  const std::string dir = folder("ext", "1.0.0");
  publish("1.1.0");
  Args a;
  a.Dir = dir;
  EXPECT_EQ(run::Run({}, a, deps()), 0);
  EXPECT_THAT(ui->calls, ElementsAre("Start", "Done(0)", "Close"));
  EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.1.0");
  EXPECT_EQ(ui->summary->Latest, "1.1.0");
  EXPECT_THAT(logText(),
              HasSubstr(" manual code=0 latest=1.1.0 | " + dir + ": update 1.0.0→1.1.0\n"));
  auto st = state::ReadStatus(dir);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->LastResult, "updated");
  EXPECT_EQ(st->LastCheckAt, "2026-10-25T06:00:00.000Z");
  EXPECT_EQ(state::ReadKnown(dataDir()), std::vector<std::string>{dir});
  EXPECT_FALSE(std::filesystem::exists(dataDir() + "/updater.lock"));
}

TEST_F(RunTest, BadSignatureMarksFoldersAndSkipsSelfUpdate) {
  const std::string dir = folder("ext", "1.0.0");
  publish("1.1.0", /*good_signature=*/false);
  auto self = std::make_shared<FakeSelf>();
  self->installed = true;
  Deps d = deps();
  d.Self = self;
  Args a;
  a.Dir = dir;
  a.Background = true;
  // A bad signature is a verify failure (code 2). A feed failure ends the run before the updater's
  // own update, so Self is never called. markMorvika still stamps the folder "verify-failed".
  EXPECT_EQ(run::Run({}, a, d), 2);
  EXPECT_TRUE(self->calls.empty());
  EXPECT_EQ(state::ReadStatus(dir)->LastResult, "verify-failed");
  EXPECT_EQ(t::read_text(dir + "/app.js"), "old 1.0.0");
  EXPECT_THAT(logText(), HasSubstr(" background code=2 latest.json: verify: "));
}

// The first run records the releasedAt it accepted. A correctly signed document with an earlier
// releasedAt is then refused as a verify failure, while the same releasedAt passes again.
TEST_F(RunTest, AnOlderSignedDocumentAfterANewerOneIsRefused) {
  const std::string first = folder("first", "1.0.0");
  publish("1.2.0", true, "2026-10-20T09:00:00Z");
  Args a;
  a.Dir = first;
  ASSERT_EQ(run::Run({}, a, deps()), 0);
  EXPECT_EQ(state::SeenReleasedAt(dataDir(), "latest.json"), "2026-10-20T09:00:00Z");

  // The mirror now serves an earlier release, correctly signed, that this folder would take.
  const std::string second = folder("second", "1.0.0");
  publish("1.1.0", true, "2026-10-01T09:00:00Z");
  a.Dir = second;
  EXPECT_EQ(run::Run({}, a, deps()), 2);
  EXPECT_EQ(t::read_text(second + "/app.js"), "old 1.0.0");
  EXPECT_EQ(state::ReadStatus(second)->LastResult, "verify-failed");
  EXPECT_THAT(logText(), HasSubstr(" manual code=2 latest.json: verify: latest.json 이 이미 확인한 "
                                   "것보다 예전 판임: releasedAt 2026-10-01T09:00:00Z, 확인한 것 "
                                   "2026-10-20T09:00:00Z\n"));

  // The same document again, or a newer one, passes.
  publish("1.2.0", true, "2026-10-20T09:00:00Z");
  EXPECT_EQ(run::Run({}, a, deps()), 0);
  EXPECT_EQ(t::read_text(second + "/app.js"), "new 1.2.0");
}

TEST_F(RunTest, ServerDownIsANetworkFailure) {
  const std::string dir = folder("ext", "1.0.0");
  // A 503 on the document is a network failure: code 6, and the status "network-error".
  server.status("/downloads/latest.json", 503);
  Args a;
  a.Dir = dir;
  EXPECT_EQ(run::Run({}, a, deps()), 6);
  EXPECT_EQ(state::ReadStatus(dir)->LastResult, "network-error");
}

TEST_F(RunTest, UnreadableManifestFailsAsWriteOnLinuxAndAsPermissionOnMac) {
  const std::string dir = folder("ext", "1.0.0");
  publish("1.1.0");
  std::filesystem::create_directories(home);
  // Root ignores file modes, so when the test runs as root the folder and home change owner before
  // as_unprivileged runs Run.
  if (::geteuid() == 0) {
    for (const auto& root : {tmp.path() / "ext", std::filesystem::path(home)}) {
      ::chown(root.c_str(), 65534, 65534);
      for (const auto& p : std::filesystem::recursive_directory_iterator(root))
        ::chown(p.path().c_str(), 65534, 65534);
    }
  }
  ::chmod((dir + "/manifest.json").c_str(), 0);
  Args a;
  a.Dir = dir;
  // The same unreadable manifest maps to a different failure per system. In both cases the status
  // keeps no extension version, and the zip is never fetched.
  for (auto [goos, code, word] :
       {std::tuple{"linux", 4, "write-failed"}, std::tuple{"darwin", 5, "needs-permission"}}) {
    Deps d = deps(goos);
    const std::string out = t::as_unprivileged([&] {
      const int got = run::Run({}, a, d);
      auto st = state::ReadStatus(dir);
      return std::to_string(got) + " " + (st ? st->LastResult + "/" + st->ExtVersion : "none");
    });
    EXPECT_EQ(out, std::to_string(code) + " " + word + "/") << goos;
  }
  EXPECT_EQ(server.requests("/downloads/ext.zip"), 0);
}

TEST_F(RunTest, LockHeldByALiveRunEndsWith7AfterRemembering) {
  const std::string dir = folder("ext", "1.0.0");
  std::filesystem::create_directories(dataDir());
  // A lock naming this live process and stamped with the current clock counts as held by another
  // run.
  t::write_text(
      dataDir() + "/updater.lock",
      fmt::format(
          "{} {}\n", getpid(),
          std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count()));
  Args a;
  a.Dir = dir;
  // Folders are found and remembered before the lock is tried, so they are in the known list even
  // though the run stops at code 7 without asking the feed.
  EXPECT_EQ(run::Run({}, a, deps()), 7);
  EXPECT_THAT(ui->calls, ElementsAre("Start", "Done(7)", "Close"));
  EXPECT_TRUE(ui->summary->Outcomes.empty());
  EXPECT_EQ(state::ReadKnown(dataDir()), std::vector<std::string>{dir});
  EXPECT_THAT(logText(), HasSubstr(" manual code=7 locked\n"));
  EXPECT_EQ(server.requests("/downloads/latest.json"), 0);
}

TEST_F(RunTest, AutoSwitchWithoutSchedulerFails) {
  Args a;
  a.Auto = "on";
  // Switching is handled before Start, so only the message and Close are seen. Without a scheduler
  // the switch fails with code 4.
  EXPECT_EQ(run::Run({}, a, deps()), 4);
  EXPECT_THAT(ui->calls, ElementsAre("Message:Could not change automatic updates: "
                                     "this build does not support automatic updates",
                                     "Close"));
}

TEST_F(RunTest, AutoOnInstallsThenRegistersAndMarksFolders) {
  const std::string dir = folder("ext", "1.0.0");
  auto sched = std::make_shared<FakeSchedule>();
  auto self = std::make_shared<FakeSelf>();
  Deps d = deps();
  d.Schedule = sched;
  d.Self = self;
  Args a;
  a.Auto = "on";
  a.Dir = dir;
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_THAT(self->calls, ElementsAre("Install"));
  // Enable receives the path returned by the Install of the updater's own copy.
  EXPECT_THAT(sched->calls, ElementsAre("Enable /data/morvika-updater"));
  EXPECT_THAT(ui->calls, ElementsAre("Message:" + ui::T("en", "autoOn"), "Close"));
  auto st = state::ReadStatus(dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->AutoUpdate);
  EXPECT_EQ(st->Schema, 1);
  EXPECT_EQ(st->ExtVersion, "1.0.0");
  // Switching only marks the folder; it records no check time.
  EXPECT_EQ(st->LastCheckAt, "");
  EXPECT_THAT(logText(), HasSubstr(" 자동 업데이트 켬\n"));

  // When Disable fails, the run gives 4, the installed copy stays, and the folder keeps AutoUpdate
  // on.
  sched->fail = Error("boom");
  a.Auto = "off";
  ui->calls.clear();
  EXPECT_EQ(run::Run({}, a, d), 4);
  EXPECT_THAT(self->calls, ElementsAre("Install"));  // the copy stays when Disable fails
  EXPECT_TRUE(state::ReadStatus(dir)->AutoUpdate);
}

TEST_F(RunTest, DoneAnswerSwitchesAutomaticUpdatesOffKeepingTheCode) {
  const std::string dir = folder("ext", "1.1.0");
  publish("1.1.0");
  auto sched = std::make_shared<FakeSchedule>();
  sched->enabled = true;
  auto self = std::make_shared<FakeSelf>();
  self->installed = true;
  Deps d = deps();
  d.Schedule = sched;
  d.Self = self;
  // A Done answer of true makes the run switch automatic updates to the opposite of their state at
  // the start (here, off). The code of the run stays 0.
  ui->done_answer = true;
  Args a;
  a.Dir = dir;
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_TRUE(ui->summary->CanAuto);
  EXPECT_TRUE(ui->summary->AutoEnabled);
  EXPECT_FALSE(ui->summary->FirstRun);
  EXPECT_THAT(sched->calls, ElementsAre("Disable"));
  EXPECT_THAT(self->calls, ElementsAre("Uninstall"));
  EXPECT_THAT(ui->calls,
              ElementsAre("Start", "Done(0)", "Message:" + ui::T("en", "autoOff"), "Close"));
  EXPECT_EQ(server.requests("/downloads/ext.zip"), 0);  // up to date: nothing downloaded
}

TEST_F(RunTest, RollbackRestoresWhatHasABackupAndSkipsTheRest) {
  const std::string dir = folder("ext", "1.0.0");
  const std::string other = folder("other", "1.0.0");
  publish("1.1.0");
  Args a;
  a.Dir = dir;
  ASSERT_EQ(run::Run({}, a, deps()), 0);
  ASSERT_EQ(t::read_text(dir + "/app.js"), "new 1.1.0");

  Args rb;
  rb.Rollback = true;
  ui->calls.clear();
  // Without Dir, the rollback works on the known list. dir has a backup from the update above;
  // other has none and is skipped without an outcome.
  state::WriteKnown(dataDir(), {dir, other}).value();
  EXPECT_EQ(run::Run({}, rb, deps()), 0);
  EXPECT_EQ(t::read_text(dir + "/app.js"), "old 1.0.0");
  EXPECT_EQ(ui->summary->Restored, 1);
  ASSERT_EQ(ui->summary->Outcomes.size(), 1u);
  EXPECT_EQ(ui->summary->Outcomes[0].From, "1.0.0");
  EXPECT_EQ(state::ReadStatus(dir)->ExtVersion, "1.0.0");
  EXPECT_THAT(ui->calls, ElementsAre("Start", "Done(0)", "Close"));
  EXPECT_THAT(logText(), HasSubstr(" manual rollback code=0 restored=1\n"));

  state::WriteKnown(dataDir(), {other}).value();
  // No folder with a backup: nothing restored, so code 3.
  EXPECT_EQ(run::Run({}, rb, deps()), 3);
  EXPECT_TRUE(ui->summary->Outcomes.empty());
}

// A file the update added and the person edited since stays, and the summary names it.
TEST_F(RunTest, RollbackKeepsAnAddedFileThePersonChanged) {
  const std::string dir = folder("ext", "1.0.0");
  publishZip("1.1.0", t::release_zip("1.1.0", {{"app.js", "new 1.1.0"},
                                               {"added.js", "added in 1.1.0"},
                                               {"more.js", "also added"}}));
  Args a;
  a.Dir = dir;
  ASSERT_EQ(run::Run({}, a, deps()), 0);
  t::write_text(dir + "/added.js", "added in 1.1.0, then edited");

  Args rb;
  rb.Rollback = true;
  rb.Dir = dir;
  EXPECT_EQ(run::Run({}, rb, deps()), 0);
  EXPECT_EQ(t::read_text(dir + "/app.js"), "old 1.0.0");
  // The added file the person edited stays and is named in Kept; the added file left untouched is
  // removed.
  EXPECT_EQ(t::read_text(dir + "/added.js"), "added in 1.1.0, then edited");
  EXPECT_FALSE(std::filesystem::exists(dir + "/more.js"));
  ASSERT_EQ(ui->summary->Outcomes.size(), 1u);
  EXPECT_THAT(ui->summary->Outcomes[0].Kept, ElementsAre("added.js"));
}

TEST_F(RunTest, RefusedFolderOnMacWaitsAsksAndPicksInOrder) {
  // The usual folder sits in a Downloads folder the system refuses to open.
  const std::string downloads = home + "/Downloads";
  t::make_extension_folder(downloads + "/morvika-extension", "1.0.0");
  if (::geteuid() == 0) {
    for (const auto& p : std::filesystem::recursive_directory_iterator(home))
      ::chown(p.path().c_str(), 65534, 65534);
    ::chown(home.c_str(), 65534, 65534);
  }
  ::chmod(downloads.c_str(), 0);
  // asks answers each AskBlocked in turn: open settings, retry, then pick. The first pick names a
  // folder holding no extension and the second gives up. The expected string below fixes the
  // resulting order of calls, the 20 pauses of the wait, and the single opening of the settings.
  ui->asks = {ui::Action::ActionSettings, ui::Action::ActionRetry, ui::Action::ActionPick};
  ui->picks = {{tmp.sub("nowhere"), true}, {"", false}};
  Deps d = deps("darwin");
  const std::string out = t::as_unprivileged([&] {
    const int code = run::Run({}, Args{}, d);
    std::string s = std::to_string(code) + " sleeps=" + std::to_string(slept.size()) +
                    " settings=" + std::to_string(settings_opened) +
                    " blocked=" + std::to_string(ui->summary && ui->summary->Blocked);
    for (const auto& c : ui->calls)
      s += "|" + c;
    return s;
  });
  ::chmod(downloads.c_str(), 0755);
  EXPECT_EQ(out,
            "5 sleeps=20 settings=1 blocked=1|Start|Waiting|AskBlocked(0)|AskBlocked(0)|"
            "AskBlocked(0)|PickDir|Message:" +
                ui::T("en", "pickNotMorvika", tmp.sub("nowhere")) + "|PickDir|Done(5)|Close");
  EXPECT_THAT(t::read_text(home + "/Library/Application Support/Morvika/update.log"),
              HasSubstr(" manual code=5 확장 폴더를 읽을 권한 없음(맥 허용 전)\n"));
}

TEST_F(RunTest, JitterOnlyForRecentChecksOffLinux) {
  const std::string dir = folder("ext", "1.0.0");
  Args a;
  a.Background = true;
  a.Dir = dir;
  // The feed fails, so each run ends right after any delay.
  server.status("/downloads/latest.json", 503);
  // Windows paths are relative names on this host: keep what they create in the temporary folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  // The age is that of the last recorded check. On macOS and Windows a check 11 hours old gets one
  // delay of the fixed jitter and one 13 hours old gets none, so the limit lies between them.
  // Linux never delays.
  for (auto [goos, age, sleeps] : {std::tuple{"darwin", 11h, 1}, std::tuple{"darwin", 13h, 0},
                                   std::tuple{"windows", 11h, 1}, std::tuple{"linux", 1h, 0}}) {
    state::Status st;
    st.LastCheckAt = base::utc_millis(kNow - age);
    state::WriteStatus(dir, st).value();
    slept.clear();
    run::Run({}, a, deps(goos));
    EXPECT_EQ(static_cast<int>(slept.size()), sleeps) << goos << " " << age.count();
    if (sleeps) {
      EXPECT_EQ(slept[0], Duration(7min));
    }
  }
  // Checks recorded centuries away, at the ends of what the clock holds.
  for (auto [stamp, sleeps] :
       {std::pair{"1700-01-01T00:00:00.000Z", 0}, std::pair{"2261-12-31T00:00:00.000Z", 1}}) {
    state::Status st;
    st.LastCheckAt = stamp;
    state::WriteStatus(dir, st).value();
    slept.clear();
    run::Run({}, a, deps("darwin"));
    EXPECT_EQ(static_cast<int>(slept.size()), sleeps) << stamp;
  }
  std::filesystem::current_path(cwd);
}

TEST_F(RunTest, SelfUpdateOnlyInBackgroundAndLoggedWhenSomethingHappened) {
  auto self = std::make_shared<FakeSelf>();
  self->installed = true;
  self->update = base::fail(Error("disk full"));
  Deps d = deps();
  d.Self = self;
  // No folder is found, so code 3. Only a background run calls Update; both its failure and its
  // success are logged.
  EXPECT_EQ(run::Run({}, Args{}, d), 3);
  EXPECT_TRUE(self->calls.empty());
  Args a;
  a.Background = true;
  EXPECT_EQ(run::Run({}, a, d), 3);
  EXPECT_THAT(self->calls, ElementsAre("Update"));
  EXPECT_THAT(logText(), HasSubstr(" 업데이터 자기 업데이트 실패: disk full\n"));
  self->update = true;
  EXPECT_EQ(run::Run({}, a, d), 3);
  EXPECT_THAT(logText(), HasSubstr(" 업데이터 자기 업데이트 완료\n"));
}

TEST(CodeOf, PriorityAndNoExtension) {
  auto o = [](update::Action act, std::optional<Error> err = std::nullopt) {
    update::Outcome x;
    x.Action = act;
    x.Err = std::move(err);
    return x;
  };
  using A = update::Action;
  const Error net = base::wrapw(Sentinel::network, "x");
  const Error wr = base::wrapw(Sentinel::write, "x");
  const Error ver = base::wrapw(Sentinel::verify, "x");
  const Error perm = base::wrapw(Sentinel::permission, "x");
  // With no outcome other than NotMorvika, the code is 3. Otherwise the first code found in the
  // order 4, 5, 2, 6 wins. For example, network plus permission gives 5, verify plus network gives
  // 2, and an error with no sentinel gives 4.
  EXPECT_EQ(codeOf({}), 3);
  EXPECT_EQ(codeOf({o(A::NotMorvika), o(A::NotMorvika)}), 3);
  EXPECT_EQ(codeOf({o(A::Update), o(A::NotMorvika)}), 0);
  EXPECT_EQ(codeOf({o(A::Update, net), o(A::Update, wr)}), 4);
  EXPECT_EQ(codeOf({o(A::Update, ver), o(A::Update, net)}), 2);
  EXPECT_EQ(codeOf({o(A::Update, net), o(A::Update, perm)}), 5);
  EXPECT_EQ(codeOf({o(A::UpToDate), o(A::Update, Error("plain"))}), 4);
}

TEST(LogLine, Parts) {
  update::Outcome up;
  up.Dir = "/e";
  up.From = "1.3.0";
  up.To = "1.4.0";
  update::Outcome bad = up;
  bad.Dir = "/f";
  bad.Err = base::wrapw(Sentinel::write, "disk");
  update::Outcome skip;
  skip.Dir = "/g";
  skip.Action = update::Action::NotMorvika;
  // Failed folders show the sentinel name and text; skipped folders show only their action.
  EXPECT_EQ(logLine("manual", 4, "1.4.0", {up, bad, skip}),
            "manual code=4 latest=1.4.0 | /e: update 1.3.0→1.4.0 | /f: update 실패 write: disk | "
            "/g: not-morvika");
}

TEST_F(RunTest, AStagedReleaseReachesThisInstallWhenItsShareComes) {
  const std::string dir = folder("ext", "1.0.0");
  const std::string id = "0123456789abcdef0123456789abcdef";
  t::write_text(dataDir() + "/install-id", id + "\n");
  // first is the lowest share that includes this install. For example, a place of 4321 gives first
  // 44: shares 0 and 43 hold the release, and 44 takes it.
  const int place = update::RolloutPlace(id, "1.1.0");  // 0..9999: in at shares above place/100
  const int first = place / 100 + 1;
  const std::string zip = t::release_zip("1.1.0", {{"app.js", "new 1.1.0"}});
  Args a;
  a.Dir = dir;
  for (int share : {0, first - 1}) {
    publishZip("1.1.0", zip, true, "", fmt::format(R"(,"rollout":{})", share));
    EXPECT_EQ(run::Run({}, a, deps()), 0) << share;
    EXPECT_EQ(t::read_text(dir + "/app.js"), "old 1.0.0") << share;
    EXPECT_EQ(ui->summary->Outcomes[0].Held, "rollout");
    EXPECT_THAT(logText(), HasSubstr(dir + ": update 보류(rollout)\n"));
    EXPECT_EQ(ui::Compose("en", *ui->summary).headline,
              "1.1.0 is being released in stages; this computer gets it later.");
  }
  // Staged releases only read the stored ID; they never rewrite it.
  EXPECT_EQ(t::read_text(dataDir() + "/install-id"), id + "\n") << "made once, kept";

  // --force takes a halted release at once.
  publishZip("1.1.0", zip, true, "", R"(,"rollout":0)");
  a.Force = true;
  // --force takes the release even at share 0.
  EXPECT_EQ(run::Run({}, a, deps()), 0);
  EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.1.0");
  a.Force = false;

  // Its turn: another folder takes it; the folder already at the release stays.
  const std::string other = folder("other", "1.0.0");
  publishZip("1.1.0", zip, true, "", fmt::format(R"(,"rollout":{})", first));
  a.Dir = other;
  EXPECT_EQ(run::Run({}, a, deps()), 0);
  EXPECT_EQ(t::read_text(other + "/app.js"), "new 1.1.0");
  publishZip("1.1.0", zip, true, "", R"(,"rollout":0)");
  a.Dir = dir;
  EXPECT_EQ(run::Run({}, a, deps()), 0);
  // At share 0, a folder already holding the release reports UpToDate; a halted stage does not
  // take it back.
  EXPECT_EQ(ui->summary->Outcomes[0].Action, update::Action::UpToDate) << "never rolled back";
  EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.1.0");

  // A new install gets an ID of its own the first time a staged release is met.
  std::filesystem::remove(dataDir() + "/install-id");
  const std::string third = folder("third", "1.0.0");
  publishZip("1.1.0", zip, true, "", R"(,"rollout":50)");
  a.Dir = third;
  EXPECT_EQ(run::Run({}, a, deps()), 0);
  // With no ID file, the first staged release writes a new ID of 32 hexadecimal characters.
  EXPECT_THAT(t::read_text(dataDir() + "/install-id"), ::testing::MatchesRegex("[0-9a-f]{32}\n"));
}

// The profile files of a Chromium profile ("Default" unless named) under the test home, as
// the browser writes them after loading the extension from folder.
class Profile {
 public:
  // write replaces the whole Preferences file, so a profile holds one extension entry at a time.
  explicit Profile(const std::string& home, const std::string& name = "Default")
      : dir_(home + "/.config/chromium/" + name) {}
  // entry: the members of extensions.settings.<id> besides "path".
  void write(const std::string& folder, const std::string& entry,
             const std::string& id = std::string(settings::kExtensionID),
             const std::string& browser = "156.0.8078.149") {
    // Doubled braces are literal braces in fmt.
    t::write_text(dir_ + "/Preferences",
                  fmt::format(R"({{"extensions": {{"last_chrome_version": "{}", "settings": {{
                                   "{}": {{"path": "{}"{}{}}}}}}}, "profile": {{}}}})",
                              browser, id, folder, entry.empty() ? "" : ", ", entry));
  }

 private:
  std::string dir_;
};

TEST_F(RunTest, ANewVersionTheBrowserDidNotRunIsPutBackByTheNextRun) {
  const std::string kRunning = R"("service_worker_registration_info": {"version": "1.1.0"})";
  const std::string kOld = R"("service_worker_registration_info": {"version": "1.0.0"})";
  const std::string kNoWorker = R"("serviceworkerevents": [], "state": 1)";
  const struct {
    std::string what;
    std::string entry;
    bool otherID;
    bool restored;
    // after is the clock's step between the install and the judging run. A missing worker counts
    // as failed only once kWorkerSettle has passed, while a key change (another ID at the folder)
    // counts even at zero.
    Duration after = 1min;  // from the install to the next run
  } cases[] = {
      {"refused load", R"("disable_reasons": [4])", false, true},
      {"failed worker", kNoWorker, false, true, kWorkerSettle},
      // What the browser writes while a reloaded worker starts.
      {"no worker yet", kNoWorker, false, false, kWorkerSettle - 1s},
      {"key change", kRunning, true, true, 0s},
      {"running", kRunning, false, false},
      {"not loaded yet", kOld, false, false},
      {"switched off by the person", R"("disable_reasons": [1], )" + kOld, false, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    now = kNow;
    // Each case starts without installs, bad releases or backups.
    std::filesystem::remove_all(dataDir());
    const std::string dir = folder("ext" + std::to_string(n++), "1.0.0");
    Profile profile(home);
    profile.write(dir, kOld);
    publish("1.1.0");
    Args a;
    a.Dir = dir;
    a.Background = true;  // no watch
    // A background run installs without watching, so only the next run's heal judges the profile.
    ASSERT_EQ(run::Run({}, a, deps()), 0);
    ASSERT_EQ(t::read_text(dir + "/app.js"), "new 1.1.0");

    profile.write(
        dir, tc.entry,
        tc.otherID ? "abcdefghijklmnopabcdefghijklmnop" : std::string(settings::kExtensionID));
    const std::string prefs = t::read_text(home + "/.config/chromium/Default/Preferences");
    a.Background = false;
    now += tc.after;
    EXPECT_EQ(run::Run({}, a, deps()), 0);
    // Judging reads the profile and never rewrites it.
    EXPECT_EQ(t::read_text(home + "/.config/chromium/Default/Preferences"), prefs)
        << "the profile is only read";
    if (!tc.restored) {
      EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.1.0");
      EXPECT_TRUE(ui->summary->Restores.empty());
      continue;
    }
    EXPECT_EQ(t::read_text(dir + "/app.js"), "old 1.0.0");
    EXPECT_EQ(state::ReadStatus(dir)->LastResult, "restored");
    EXPECT_EQ(state::ReadStatus(dir)->ExtVersion, "1.0.0");
    EXPECT_THAT(logText(), HasSubstr("manual restored " + dir + ": v1.1.0 실행 안 됨("));
    ASSERT_EQ(ui->summary->Restores.size(), 1u);
    // The put-back release is marked bad, so later runs hold it.
    EXPECT_EQ(ui->summary->Outcomes[0].Held, "bad") << "the same release is not taken again";
    const auto shown = ui::Compose("en", *ui->summary);
    EXPECT_THAT(shown.headline, HasSubstr("Morvika 1.1.0 did not start in the browser"));
    EXPECT_THAT(shown.headline, HasSubstr("reload button"));
    EXPECT_THAT(shown.headline, HasSubstr("restart the browser"));

    // Nor by the run after; a newer release is.
    EXPECT_EQ(run::Run({}, a, deps()), 0);
    EXPECT_EQ(t::read_text(dir + "/app.js"), "old 1.0.0");
    publish("1.2.0");
    // A background run is used here, so no watch looks at the profile, which still shows the
    // failure written before 1.2.0 was installed.
    a.Background = true;  // the profile above still shows the failure
    EXPECT_EQ(run::Run({}, a, deps()), 0);
    EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.2.0");
  }
}

TEST_F(RunTest, AnUpdateByHandWatchesTheBrowserForUpTo20Seconds) {
  const std::string dir = folder("ext", "1.0.0");
  Profile profile(home);
  profile.write(dir, R"("service_worker_registration_info": {"version": "1.0.0"})");
  publish("1.1.0");
  Args a;
  a.Dir = dir;
  Deps d = deps();
  EXPECT_EQ(run::Run({}, a, d), 0);
  // The profile never changes, so the watch uses all 20 seconds and ends "unknown".
  EXPECT_EQ(ui->summary->Watched, "unknown");
  EXPECT_EQ(slept.size(), 20u);
  EXPECT_EQ(ui::Compose("en", *ui->summary).headline,
            "Updated Morvika in 1 Chrome profile(s) to v1.1.0. The extension reloads within 20 "
            "seconds.");
  EXPECT_THAT(ui::Compose("en", *ui->summary).lines, ::testing::SizeIs(1));

  // The browser shows the new version running after three seconds.
  const std::string dir2 = folder("ext2", "1.0.0");
  profile.write(dir2, R"("service_worker_registration_info": {"version": "1.0.0"})");
  slept.clear();
  d.world.sleep = [&](Duration x) {
    slept.push_back(x);
    // The profile shows the new version running at the third pause, which ends the watch there.
    if (slept.size() == 3)
      profile.write(dir2, R"("service_worker_registration_info": {"version": "1.1.0"})");
  };
  a.Dir = dir2;
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_EQ(ui->summary->Watched, "running");
  EXPECT_EQ(slept.size(), 3u);
  // One word on the reload: what the watch saw.
  EXPECT_EQ(ui::Compose("en", *ui->summary).headline,
            "Updated Morvika in 1 Chrome profile(s) to v1.1.0; the browser is running it now.");

  // Or refusing it: put back once the install has settled (the browser passes through
  // such records while it reloads), and the run fails, saying so.
  const std::string dir3 = folder("ext3", "1.0.0");
  profile.write(dir3, R"("service_worker_registration_info": {"version": "1.0.0"})");
  slept.clear();
  ui->calls.clear();
  // Each pause moves the clock and rewrites a refusal. The refusal counts only after kWorkerSettle
  // from the install, so the watch goes on past 20 pauses to 30. Putting back a folder this run
  // updated turns code 0 into 4.
  d.world.sleep = [&](Duration x) {
    slept.push_back(x);
    now += x;
    profile.write(dir3, R"("disable_reasons": [4])");
  };
  a.Dir = dir3;
  EXPECT_EQ(run::Run({}, a, d), 4);
  EXPECT_EQ(slept.size(), static_cast<size_t>(kWorkerSettle.count()));
  EXPECT_EQ(t::read_text(dir3 + "/app.js"), "old 1.0.0");
  ASSERT_EQ(ui->summary->Restores.size(), 1u);
  EXPECT_THAT(logText(),
              HasSubstr(fmt::format("manual code=4 latest=1.1.0 | {}: update 1.0.0→1.1.0 "
                                    "restored→1.0.0 (refused-load)\n",
                                    dir3)));
  const auto told = ui::Compose("en", *ui->summary);
  EXPECT_THAT(told.headline, HasSubstr("Morvika 1.1.0 did not start in the browser"));
  EXPECT_THAT(told.lines, ::testing::Not(::testing::Contains(told.headline)));
  // The front end heard how long at most, each second of the watch.
  EXPECT_EQ(std::count_if(ui->calls.begin(), ui->calls.end(),
                          [](const std::string& c) { return c.starts_with("Watching"); }),
            kWorkerSettle.count());
  // The front end hears the time left from 30 down to 1.
  EXPECT_THAT(ui->calls, ::testing::Contains("Watching(1.1.0,30)"));
  EXPECT_THAT(ui->calls, ::testing::Contains("Watching(1.1.0,1)"));

  // A background run never waits.
  const std::string dir4 = folder("ext4", "1.0.0");
  profile.write(dir4, R"("service_worker_registration_info": {"version": "1.0.0"})");
  publish("1.2.0");
  slept.clear();
  a.Dir = dir4;
  a.Background = true;
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_EQ(t::read_text(dir4 + "/app.js"), "new 1.2.0");
  EXPECT_TRUE(slept.empty());

  // No worker while the new one starts, or a refusal on the way through a reload, then the
  // new one: nothing is put back. No worker for good: put back once the install has
  // settled, even past the 20 seconds, and the run fails.
  const struct {
    std::string what, to, meanwhile;
    bool starts;
  } late[] = {
      {"starts late", "1.3.0", R"("serviceworkerevents": [], "state": 1)", true},
      {"refused while reloading", "1.3.1", R"("disable_reasons": [4])", true},
      {"never starts", "1.4.0", R"("serviceworkerevents": [], "state": 1)", false},
  };
  for (const auto& tc : late) {
    SCOPED_TRACE(tc.what);
    const std::string dir5 = folder("ext" + tc.to, "1.0.0");
    publish(tc.to);
    profile.write(dir5, R"("service_worker_registration_info": {"version": "1.0.0"})");
    slept.clear();
    d.world.sleep = [&](Duration x) {
      slept.push_back(x);
      now += x;
      // From the eighth pause the profile shows the new version running when the case starts;
      // before that it shows the case's meanwhile record.
      profile.write(dir5,
                    tc.starts && slept.size() >= 8
                        ? R"("service_worker_registration_info": {"version": ")" + tc.to + R"("})"
                        : tc.meanwhile);
    };
    a.Dir = dir5;
    a.Background = false;
    EXPECT_EQ(run::Run({}, a, d), tc.starts ? 0 : 4);
    if (tc.starts) {
      EXPECT_EQ(slept.size(), 8u);
      EXPECT_EQ(t::read_text(dir5 + "/app.js"), "new " + tc.to);
      EXPECT_EQ(ui->summary->Watched, "running");
      EXPECT_TRUE(ui->summary->Restores.empty());
    } else {
      EXPECT_EQ(slept.size(), static_cast<size_t>(kWorkerSettle.count()));
      EXPECT_EQ(t::read_text(dir5 + "/app.js"), "old 1.0.0");
      EXPECT_EQ(ui->summary->Restores.size(), 1u);
    }
  }
}

// A second profile that refused the extension long ago (abandoned, or switched off) holds no
// evidence against a release installed since; a refusal that appears after an install does,
// and holds that release only: the fixed next one is installed and kept.
TEST_F(RunTest, OnlyWhatTheBrowserShowsAfterAnInstallCountsAgainstIt) {
  const std::string kRefused = R"("disable_reasons": [4])";
  const auto running = [](const std::string& v) {
    return R"("service_worker_registration_info": {"version": ")" + v + R"("})";
  };
  const std::string dir = folder("ext", "1.0.0");
  // The second profile refused the extension before any install. Only records that appear after an
  // install count against it.
  Profile open(home), abandoned(home, "Profile 1");
  open.write(dir, running("1.0.0"));
  abandoned.write(dir, kRefused);
  Args a;
  a.Dir = dir;
  Deps d = deps();
  // Pauses move the clock, so the watch of a manual run can reach kWorkerSettle.
  d.world.sleep = [&](Duration x) {
    slept.push_back(x);
    now += x;
  };
  // Two good releases, each installed by hand and by a scheduled run, checked by the next
  // run after the browser settled: neither is put back.
  for (const std::string v : {"1.1.0", "1.2.0"}) {
    SCOPED_TRACE(v);
    publish(v);
    // 1.1.0 is installed by hand and 1.2.0 by a background run; each is judged a minute later by a
    // manual run.
    a.Background = v == "1.2.0";
    EXPECT_EQ(run::Run({}, a, d), 0);
    EXPECT_EQ(t::read_text(dir + "/app.js"), "new " + v);
    now += 1min;
    a.Background = false;
    EXPECT_EQ(run::Run({}, a, d), 0);
    EXPECT_EQ(t::read_text(dir + "/app.js"), "new " + v);
    EXPECT_TRUE(ui->summary->Restores.empty());
    open.write(dir, running(v));
  }
  EXPECT_TRUE(state::ReadInstalls(dataDir()).Bad.empty());

  // 1.3.0 is refused by the open profile: put back and held.
  publish("1.3.0");
  a.Background = true;
  EXPECT_EQ(run::Run({}, a, d), 0);
  // The refusal appears after the background install of 1.3.0, so the next run puts 1.2.0 back and
  // holds 1.3.0.
  open.write(dir, kRefused);
  now += 1min;
  a.Background = false;
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.2.0");
  EXPECT_EQ(ui->summary->Outcomes[0].Held, "bad");

  // Its fix is installed while both profiles still show the refusal, kept by every later
  // run, and taken up when the browser restarts.
  publish("1.4.0");
  // 1.4.0 is installed although both profiles show a refusal, because those refusals were recorded
  // before its install.
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.4.0");
  now += 10min;
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_EQ(t::read_text(dir + "/app.js"), "new 1.4.0");
  EXPECT_TRUE(ui->summary->Restores.empty());
  // 1.4.0 stays pending until a profile shows it; once one shows it running, it leaves the pending
  // list, and only 1.3.0 stays bad.
  ASSERT_EQ(state::ReadInstalls(dataDir()).Pending.size(), 1u) << "judged when it shows";
  open.write(dir, running("1.4.0"));
  EXPECT_EQ(run::Run({}, a, d), 0);
  EXPECT_TRUE(state::ReadInstalls(dataDir()).Pending.empty());
  EXPECT_THAT(state::ReadInstalls(dataDir()).Bad, ElementsAre("1.3.0"));
}

// The version a case's manifest names, as the maker would announce it.
std::string announced(const std::string& manifest) {
  const std::string tag = "\"version\": \"";
  const auto at = manifest.find(tag);
  // A manifest without the tag gives "1". An empty value gives "", which the caller turns into
  // "0".
  if (at == std::string::npos) return "1";
  const auto from = at + tag.size();
  return manifest.substr(from, manifest.find('"', from) - from);
}

TEST_F(RunTest, AReleaseTheBrowserWouldRefuseNeverReachesAFolder) {
  int n = 0;
  int unmarked = 0, otherKey = 0;
  for (const auto& tc : t::release_cases()) {
    // A manifest without the extension's marker is named as such, whatever rule it breaks
    // besides; a key with the marker that gives another ID keeps the rule's text.
    const bool marked = tc.manifest.find(settings::kExtensionMarker) != std::string::npos;
    // At no case's version or above: --force takes a release of the folder's own version
    // again, never a lower one.
    const std::string dir = folder("ext" + std::to_string(n++), "0");
    const t::Tree before = t::tree_of(dir);
    // A case that passes leaves a backup; removing it lets the next case check that nothing was
    // backed up.
    std::filesystem::remove_all(dataDir() + "/backup");  // left by a release that passed
    t::ZipBuilder z;
    z.file("morvika-extension/manifest.json", tc.manifest);
    for (const auto& [rel, text] : tc.files)
      z.file("morvika-extension/" + rel, text);
    std::string version = announced(tc.manifest);
    if (version.empty()) version = "0";  // a document without one is refused before
    publishZip(version, z.bytes());
    Args a;
    a.Dir = dir;
    a.Force = true;  // also a version the folder would count as its own
    const int code = run::Run({}, a, deps());
    if (tc.rule.empty()) {
      EXPECT_EQ(code, 0) << tc.what << "\n" << logText();
      continue;
    }
    EXPECT_EQ(code, 2) << tc.what;
    // A refused release leaves the folder's tree exactly as it was and makes no backup.
    EXPECT_EQ(t::tree_of(dir), before) << tc.what;
    EXPECT_FALSE(std::filesystem::exists(dataDir() + "/backup")) << tc.what;
    const std::string says = marked ? "브라우저가 읽지 않을 새 판 (규칙 " + tc.rule + ")"
                                    : std::string("새 판 manifest.json 에 Morvika 키가 없음");
    EXPECT_THAT(logText(), HasSubstr(dir + ": update 실패 verify: " + says)) << tc.what;
    EXPECT_EQ(state::ReadStatus(dir)->LastResult, "verify-failed") << tc.what;
    unmarked += !marked;
    otherKey += marked && tc.rule == "key";
  }
  // Both kinds of case, a manifest without the marker and a marked manifest with another key, are
  // covered.
  EXPECT_GT(unmarked, 0);
  EXPECT_GT(otherKey, 0);
}

}  // namespace
}  // namespace morvika::run
