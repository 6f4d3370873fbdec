// Two runs of the built updater against one data directory: the run lock keeps the second
// out while the first is busy, and a lock left by a killed run does not block the next one.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/wrong_clock.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::read_text;

// The messages of a run log, without their time stamps.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

class RunLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // A release whose archive nginx sends at 64 KiB a second: about seven seconds for it,
    // during which the first run holds the lock.
    testing::ZipBuilder zip;
    zip.folder("morvika-extension/")
        .file("morvika-extension/manifest.json", testing::extension_manifest("1.1.0"))
        .noise("morvika-extension/assets/blob.bin", 448 * 1024);
    stage_.publish_zip("1.1.0", zip.bytes());
    stage_.serve("    location ~ \\.zip$ { limit_rate 64k; }\n");
  }

  // Starts an update run that will sit in the slow download, and waits until it holds the
  // lock and has logged which way the release comes (the whole zip: the folder lacks most of
  // it), so that line never meets the lines of the runs it turns away.
  std::unique_ptr<Running> start_slow_run() {
    fs::create_directories(stage_.root() / "first-run");
    auto first = std::make_unique<Running>(MORVIKA_UPDATER_BIN, std::vector<std::string>{}, env(),
                                           stage_.root() / "first-run");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const fs::path log = lock_file().parent_path() / "update.log";
    while ((!fs::exists(lock_file()) || read_text(log).find(kWay) == std::string::npos) &&
           first->alive() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return first;
  }
  static constexpr const char* kWay = "release 1.1.0: whole zip: ";

  fs::path lock_file() const {
    return data_home_.empty() ? stage_.data_dir() / "updater.lock"
                              : data_home_ / "morvika" / "updater" / "updater.lock";
  }
  // The runs' environment, with the data folder under data_home_ when that is set.
  std::map<std::string, std::string> env() const {
    auto e = stage_.env();
    if (!data_home_.empty()) e["XDG_DATA_HOME"] = data_home_.string();
    return e;
  }

  // A second run while the first holds the lock: turned away (7), and the first then ends
  // well, the folder updated once.
  void expectTurnedAway(Running& first, const std::map<std::string, std::string>& env) {
    const Exit second = stage_.updater({}, env);
    EXPECT_EQ(second.code, 7) << second.out << second.err << stage_.log();
    EXPECT_TRUE(first.alive());
    EXPECT_EQ(stage_.ext_version(), "1.0.0");
    ::kill(first.pid(), SIGCONT);
    const Exit done = first.finish();
    EXPECT_EQ(done.code, 0) << done.out << done.err << stage_.log();
    EXPECT_EQ(stage_.ext_version(), "1.1.0");
    EXPECT_FALSE(fs::exists(lock_file()));
  }

  Stage stage_;
  fs::path data_home_;
};

// An exFAT image mounted through FUSE, as a USB stick is on many Linux desktops; unmounted
// when it goes. Not mounted() where this machine cannot (not root, no loop devices, no FUSE).
class ExfatMount {
 public:
  explicit ExfatMount(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) return;
    fs::create_directories(dir / "mnt");
    const std::string cmd = fmt::format(
        "cd '{0}' && truncate -s 64M exfat.img && mkfs.exfat exfat.img >/dev/null 2>&1 && "
        "losetup -f --show exfat.img > loop.dev && mount.exfat-fuse \"$(cat loop.dev)\" mnt "
        ">/dev/null 2>&1",
        dir.string());
    mounted_ = std::system(cmd.c_str()) == 0;
  }
  ~ExfatMount() {
    const std::string cmd = fmt::format(
        "cd '{0}' && (umount mnt; [ -s loop.dev ] && losetup -d \"$(cat loop.dev)\") "
        ">/dev/null 2>&1",
        dir_.string());
    (void)!std::system(cmd.c_str());
  }
  bool mounted() const { return mounted_; }
  fs::path mnt() const { return dir_ / "mnt"; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST_F(RunLock, ASecondRunWhileTheFirstHoldsTheLockEndsWithSeven) {
  auto first = start_slow_run();
  ASSERT_TRUE(fs::exists(lock_file())) << first->finish().out << stage_.log();
  EXPECT_THAT(read_text(lock_file()),
              MatchesRegex(fmt::format("{} [0-9]+ \\S+ \\S+ held\n", first->pid())));

  // A run by hand and a scheduled run both meet the lock.
  const Exit manual = stage_.updater({});
  EXPECT_EQ(manual.code, 7) << manual.out << manual.err;
  EXPECT_EQ(manual.out,
            "Checking for Morvika updates…\nAn update is already running. Trying again "
            "later can help.\n");
  const Exit background = stage_.updater({"--background"});
  EXPECT_EQ(background.code, 7) << background.out << background.err;
  EXPECT_EQ(background.out, "");
  // Both were turned away while the first was still at work.
  EXPECT_TRUE(first->alive());
  EXPECT_EQ(stage_.ext_version(), "1.0.0");

  const Exit done = first->finish();
  EXPECT_EQ(done.code, 0) << done.out << done.err << stage_.log();
  EXPECT_EQ(stage_.ext_version(), "1.1.0");
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_THAT(
      messages(stage_.log()),
      ElementsAre(::testing::StartsWith(kWay), "manual code=7 locked", "background code=7 locked",
                  fmt::format("manual code=0 latest=1.1.0 | {}: update 1.0.0→1.1.0",
                              stage_.ext().string())));
}

TEST_F(RunLock, ALockLeftByAKilledRunDoesNotBlockTheNext) {
  auto first = start_slow_run();
  ASSERT_TRUE(fs::exists(lock_file())) << first->finish().out << stage_.log();
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  EXPECT_EQ(first->finish().code, -1);
  ASSERT_TRUE(fs::exists(lock_file()));

  stage_.serve();  // at full speed now
  const Exit next = stage_.updater({});
  EXPECT_EQ(next.code, 0) << next.out << next.err << stage_.log();
  EXPECT_EQ(stage_.ext_version(), "1.1.0");
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_THAT(stage_.log(), HasSubstr(" manual code=0 latest=1.1.0 | "));
}

TEST_F(RunLock, TwentyRunsAtOnceUpdateOnceAndLeaveWholeFiles) {
  std::vector<std::unique_ptr<Running>> runs;
  for (int i = 0; i < 20; ++i) {
    const fs::path scratch = stage_.root() / fmt::format("run-{}", i);
    fs::create_directories(scratch);
    runs.push_back(std::make_unique<Running>(MORVIKA_UPDATER_BIN, std::vector<std::string>{},
                                             stage_.env(), scratch));
  }
  std::vector<int> codes;
  for (auto& r : runs)
    codes.push_back(r->finish().code);
  std::sort(codes.begin(), codes.end());
  std::vector<int> want(20, 7);
  want[0] = 0;
  EXPECT_EQ(codes, want) << stage_.log();
  EXPECT_EQ(stage_.ext_version(), "1.1.0");

  // Every file all of them wrote is whole, and nothing temporary or locked is left.
  EXPECT_EQ(read_text(stage_.data_dir() / "targets.json"),
            fmt::format("{{\n  \"schema\": 1,\n  \"dirs\": [\n    \"{}\"\n  ]\n}}\n",
                        stage_.ext().string()));
  EXPECT_THAT(
      testing::names_in(stage_.data_dir()),
      ElementsAre("backup", "installs.json", "journal", "seen.json", "targets.json", "update.log"));
  EXPECT_THAT(testing::names_in(stage_.ext()),
              ::testing::Not(::testing::Contains(::testing::EndsWith(".tmp"))));
  EXPECT_THAT(read_text(stage_.ext() / "morvika-updater.json"),
              HasSubstr("\"lastResult\": \"updated\""));
  // Lines of turned-away runs may replace each other (the later whole log wins), but each
  // line stands whole.
  const auto lines = messages(stage_.log());
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::AnyOf("manual code=7 locked", ::testing::StartsWith(kWay),
                                       HasSubstr("manual code=0 latest=1.1.0 | ")));
  }
}

TEST_F(RunLock, ASuspendedRunKeepsItsLockHoursLater) {
  // The first run's machine sleeps in the middle of its download; the next run wakes hours
  // later by the wall clock (or the clock was stepped forward). The holder still lives.
  auto first = start_slow_run();
  ASSERT_TRUE(fs::exists(lock_file())) << first->finish().out << stage_.log();
  if (!fs::exists(kFaketime)) GTEST_SKIP() << "faketime is not installed (scripts/setup.sh)";
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  auto env = stage_.env();
  for (const auto& [k, v] : wrongClock("+6h"))
    env[k] = v;
  expectTurnedAway(*first, env);
}

TEST_F(RunLock, ARunInAnotherProcessNamespaceKeepsItsLock) {
  // The first run in a container of its own: its process id there means nothing here.
  if (::geteuid() != 0) GTEST_SKIP() << "new process namespaces need root";
  constexpr int kIdThere = 77777;
  if (::kill(kIdThere, 0) == 0) GTEST_SKIP() << "process " << kIdThere << " exists here";
  fs::create_directories(stage_.root() / "first-run");
  const std::string script =
      fmt::format("echo {} > /proc/sys/kernel/ns_last_pid && \"$0\" \"$@\"", kIdThere - 1);
  Running first("/usr/bin/unshare",
                {"--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script, MORVIKA_UPDATER_BIN},
                stage_.env(), stage_.root() / "first-run");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(lock_file()) && first.alive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!fs::exists(lock_file())) {
    const Exit e = first.finish();
    GTEST_SKIP() << "no process namespace here: " << e.out << e.err;
  }
  EXPECT_THAT(read_text(lock_file()), ::testing::StartsWith(fmt::format("{} ", kIdThere)));
  expectTurnedAway(first, stage_.env());
}

TEST_F(RunLock, ADataFolderWithoutLinksOrRenameWithoutReplaceStillTakesTheLock) {
  // As exFAT through FUSE answers: link fails with EPERM, a rename that must not replace
  // with EINVAL. strace makes the kernel answer so for every such call of the run.
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  stage_.serve();
  fs::create_directories(stage_.root() / "strace-run");
  // LeakSanitizer cannot run under ptrace: a sanitizer build checks leaks elsewhere.
  auto env = stage_.env();
  no_leak_check(env);
  const Exit r = run("/usr/bin/strace",
                     {"-f", "-o", "/dev/null", "-e", "inject=link,linkat:error=EPERM", "-e",
                      "inject=renameat2:error=EINVAL", MORVIKA_UPDATER_BIN},
                     env, stage_.root() / "strace-run");
  EXPECT_EQ(r.code, 0) << r.out << r.err << stage_.log();
  EXPECT_EQ(stage_.ext_version(), "1.1.0");
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_THAT(stage_.log(), HasSubstr(" manual code=0 latest=1.1.0 | "));
}

TEST_F(RunLock, ADataFolderOnExfatTakesTheLockAndKeepsOthersOut) {
  // exFAT through FUSE has no hard links and no rename that refuses to replace.
  ExfatMount stick(stage_.root() / "stick");
  if (!stick.mounted()) GTEST_SKIP() << "no exFAT loop mount here (root, exfat-fuse, losetup)";
  data_home_ = stick.mnt() / "data";
  auto first = start_slow_run();
  ASSERT_TRUE(fs::exists(lock_file())) << first->finish().err;
  expectTurnedAway(*first, env());
  stage_.serve();
  const Exit again = stage_.updater({"--force"}, env());
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(RunLock, ALockPathThatIsAFolderIsAWriteFailure) {
  // No run can clear it, so waiting would not help: a write failure (4), not a busy lock (7).
  fs::create_directories(lock_file());
  const Exit r = stage_.updater({"--background"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_THAT(
      messages(stage_.log()),
      ElementsAre(fmt::format("background code=4 open {}: is a directory", lock_file().string())));
  EXPECT_EQ(stage_.ext_version(), "1.0.0");
}

}  // namespace
}  // namespace morvika::e2e
