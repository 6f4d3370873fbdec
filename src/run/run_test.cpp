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
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::run {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace t = morvika::testing;

const base::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25} + 6h;

class RunTest : public ::testing::Test {
 protected:
  t::TempDir tmp;
  std::string home = tmp.sub("home");
  t::HttpsServer server;
  t::TestKey key = t::TestKey::fixture();
  std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
  std::vector<Duration> slept;
  int settings_opened = 0;

  Deps deps(std::string goos = "linux") {
    std::filesystem::create_directories(home);
    Deps d;
    d.HTTP = std::make_shared<net::Client>(server.client_options());
    d.UI = ui;
    d.Lang = "en";
    d.Now = [] { return kNow; };
    d.GOOS = std::move(goos);
    d.Home = home;
    d.Getenv = [](const std::string&) { return std::string(); };
    d.Sleep = [this](Duration x) { slept.push_back(x); };
    d.Jitter = [] { return Duration(7min); };
    d.OpenSettings = [this] { ++settings_opened; };
    return d;
  }
  std::string dataDir() const { return home + "/.local/share/morvika/updater"; }
  std::string logText() const { return t::read_text(dataDir() + "/update.log"); }
  std::string folder(const std::string& name, const std::string& version) {
    auto dir = tmp.path() / name;
    t::make_extension_folder(dir, version, {{"app.js", "old " + version}});
    return dir.string();
  }
  void publish(const std::string& version, bool good_signature = true,
               const std::string& released_at = "") {
    const std::string zip = t::release_zip(version, {{"app.js", "new " + version}});
    std::string doc = fmt::format(
        R"({{"version":"{}","file":"/downloads/ext.zip","sha256":"{}","size":{},"releasedAt":"{}"}})",
        version, base::sha256_hex(zip), zip.size(), released_at);
    server.serve("/downloads/ext.zip", zip);
    server.serve("/downloads/latest.json", doc);
    server.serve("/downloads/latest.json.sig", key.sign_base64(good_signature ? doc : doc + " "));
  }
};

TEST_F(RunTest, NoFolderEndsWith3AfterOfferingThePicker) {
  EXPECT_EQ(run::Run({}, Args{}, deps()), 3);
  EXPECT_THAT(ui->calls, ElementsAre("Start", "PickDir", "Done(3)", "Close"));
  EXPECT_TRUE(ui->summary->PickTried);
  EXPECT_THAT(logText(), HasSubstr(" manual code=3 확장 폴더 없음\n"));
}

TEST_F(RunTest, BackgroundRunAlwaysUsesTheSilentFrontEnd) {
  Args a;
  a.Background = true;
  EXPECT_EQ(run::Run({}, a, deps()), 3);
  EXPECT_TRUE(ui->calls.empty());
  EXPECT_THAT(logText(), HasSubstr(" background code=3 확장 폴더 없음\n"));
}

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
  EXPECT_EQ(run::Run({}, a, d), 2);
  EXPECT_TRUE(self->calls.empty());
  EXPECT_EQ(state::ReadStatus(dir)->LastResult, "verify-failed");
  EXPECT_EQ(t::read_text(dir + "/app.js"), "old 1.0.0");
  EXPECT_THAT(logText(), HasSubstr(" background code=2 latest.json: verify: "));
}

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
  t::write_text(
      dataDir() + "/updater.lock",
      fmt::format(
          "{} {}\n", getpid(),
          std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count()));
  Args a;
  a.Dir = dir;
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
  EXPECT_EQ(run::Run({}, a, deps()), 4);
  EXPECT_THAT(ui->calls, ElementsAre("Message:Could not change automatic updates: "
                                     "이 판은 자동 업데이트를 지원하지 않습니다",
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
  EXPECT_THAT(sched->calls, ElementsAre("Enable /data/morvika-updater"));
  EXPECT_THAT(ui->calls, ElementsAre("Message:" + ui::T("en", "autoOn"), "Close"));
  auto st = state::ReadStatus(dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->AutoUpdate);
  EXPECT_EQ(st->Schema, 1);
  EXPECT_EQ(st->ExtVersion, "1.0.0");
  EXPECT_EQ(st->LastCheckAt, "");
  EXPECT_THAT(logText(), HasSubstr(" 자동 업데이트 켬\n"));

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
  EXPECT_EQ(run::Run({}, rb, deps()), 3);
  EXPECT_TRUE(ui->summary->Outcomes.empty());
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
  server.status("/downloads/latest.json", 503);
  // Windows paths are relative names on this host: keep what they create in the temporary folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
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
  auto o = [](apply::Action act, std::optional<Error> err = std::nullopt) {
    apply::Outcome x;
    x.Action = act;
    x.Err = std::move(err);
    return x;
  };
  using A = apply::Action;
  const Error net = base::wrapw(Sentinel::network, "x");
  const Error wr = base::wrapw(Sentinel::write, "x");
  const Error ver = base::wrapw(Sentinel::verify, "x");
  const Error perm = base::wrapw(Sentinel::permission, "x");
  EXPECT_EQ(codeOf({}), 3);
  EXPECT_EQ(codeOf({o(A::NotMorvika), o(A::NotMorvika)}), 3);
  EXPECT_EQ(codeOf({o(A::Update), o(A::NotMorvika)}), 0);
  EXPECT_EQ(codeOf({o(A::Update, net), o(A::Update, wr)}), 4);
  EXPECT_EQ(codeOf({o(A::Update, ver), o(A::Update, net)}), 2);
  EXPECT_EQ(codeOf({o(A::Update, net), o(A::Update, perm)}), 5);
  EXPECT_EQ(codeOf({o(A::UpToDate), o(A::Update, Error("plain"))}), 4);
}

TEST(LogLine, Parts) {
  apply::Outcome up;
  up.Dir = "/e";
  up.From = "1.3.0";
  up.To = "1.4.0";
  apply::Outcome bad = up;
  bad.Dir = "/f";
  bad.Err = base::wrapw(Sentinel::write, "disk");
  apply::Outcome skip;
  skip.Dir = "/g";
  skip.Action = apply::Action::NotMorvika;
  EXPECT_EQ(logLine("manual", 4, "1.4.0", {up, bad, skip}),
            "manual code=4 latest=1.4.0 | /e: update 1.3.0→1.4.0 | /f: update 실패 write: disk | "
            "/g: not-morvika");
}

}  // namespace
}  // namespace morvika::run
