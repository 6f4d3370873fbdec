// The built updater killed (SIGKILL, through strace's syscall tampering) at each file-system
// call of an update and of a rollback, one run per call. After each kill a normal run must
// end with exit code 0 and the folder whole at the new version, and a rollback after it must
// give back the original byte for byte.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr const char* kStrace = "/usr/bin/strace";

// The calls that change files or flush them. Opens count only when they may write.
constexpr const char* kCalls =
    "openat,write,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,symlink,"
    "symlinkat,link,linkat,copy_file_range,chmod,fchmodat,fsync,fdatasync,syncfs,ftruncate";

using testing::Tree;
const auto tree = testing::tree_of;

// One kill point: the n-th call (counted from 1) of one system call.
struct Point {
  std::string call;
  int n;
};

class CrashSweep : public ::testing::Test {
 protected:
  Stage st;
  fs::path saved = st.root() / "saved";

  void SetUp() override {
    if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed (scripts/setup.sh)";
    fs::remove_all(st.ext());
    std::map<std::string, std::string> old, fresh;
    for (int i = 0; i < 6; ++i) {
      old[fmt::format("js/part{}.js", i)] = fmt::format("// part {} of 1.0\n", i);
      fresh[fmt::format("js/part{}.js", i)] = fmt::format("// part {} of 2.0, longer\n", i);
    }
    old["background.js"] = "// worker 1.0\n";
    old["sw-build.json"] = "{\"version\": \"1.0\"}\n";
    old["css/site.css"] = std::string(5000, 'o');
    old["dropped.js"] = "// gone in 2.0\n";
    old["legacy/old.js"] = "// gone in 2.0 with its folder\n";
    fresh["background.js"] = "// worker 2.0\n";
    fresh["sw-build.json"] = "{\"version\": \"2.0\"}\n";
    fresh["css/site.css"] = "small";
    fresh["img/logo.svg"] = "<svg/>";
    fresh["locales/ko/messages.json"] = "{}";
    testing::make_extension_folder(st.ext(), "1.0", old);
    oldFiles = old;
    newFiles = fresh;
  }

  // Publishes release 2.0 and serves it; with previous, release 1.0 (what the folder holds,
  // with the shared file) was published before it, so 2.0 comes with a patch from 1.0.
  void publish(bool previous) {
    if (previous) {
      share();
      st.publish_zip("1.0", testing::release_zip("1.0", oldFiles));
    }
    st.publish_zip("2.0", testing::release_zip("2.0", newFiles));
    st.serve();
  }
  std::map<std::string, std::string> oldFiles, newFiles;

  // A file both releases share, too random to compress: a patch or the entries the folder
  // lacks are far smaller than the zip, as an update takes them only then.
  void share() {
    const std::string shared = testing::noise_bytes(200'000, 5);
    oldFiles["assets/shared.bin"] = newFiles["assets/shared.bin"] = shared;
    write_text(st.ext() / "assets/shared.bin", shared);
  }

  // Keeps the extension folder and the data directory as they are, to start each kill from.
  void save() {
    fs::remove_all(saved);
    fs::create_directories(saved);
    fs::copy(st.ext(), saved / "ext",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(st.data_dir(), saved / "data",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  // The folder itself stays (its contents are put back): a change is put right only in the
  // folder it began in.
  void load() {
    for (const auto& e : fs::directory_iterator(st.ext()))
      fs::remove_all(e.path());
    fs::remove_all(st.data_dir());
    fs::copy(saved / "ext", st.ext(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(saved / "data", st.data_dir(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  Exit strace(const std::vector<std::string>& options, const std::vector<std::string>& args) {
    std::vector<std::string> all = options;
    all.push_back("--");
    all.push_back(MORVIKA_UPDATER_BIN);
    all.insert(all.end(), args.begin(), args.end());
    fs::create_directories(st.root() / "strace-run");
    // LeakSanitizer cannot work under ptrace; the runs without strace still check leaks.
    auto env = st.env();
    no_leak_check(env);
    return run(kStrace, all, env, st.root() / "strace-run");
  }

  // The calls of a run (args) that change the extension folder or the data directory, as
  // kill points. Left out: the run lock (a lock left by a killed run is stale and broken by
  // the next), and the staging folder "work", which every run makes anew. Only the main
  // thread is traced, so the counts strace keeps for its tampering are the ones read here.
  std::vector<Point> points(const std::vector<std::string>& args) {
    const fs::path trace = st.root() / "trace.txt";
    const Exit e = strace(
        {"-qq", "-y", "-s", "4096", "-o", trace.string(), "-e", std::string("trace=") + kCalls},
        args);
    EXPECT_EQ(e.code, 0) << e.err;
    std::vector<Point> out;
    std::map<std::string, int> seen;
    const std::string root = st.root().string();
    const std::regex call(R"(^([a-z0-9_]+)\()");
    std::string text = read_text(trace);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      std::smatch m;
      if (!std::regex_search(line, m, call)) continue;  // "+++ exited" and the like
      const std::string name = m[1];
      const int n = ++seen[name];
      if (!touchesKept(line, root + "/home/")) continue;
      // A call that failed changed nothing: a kill there is a kill at the call before.
      if (line.find(") = -1 ") != std::string::npos) continue;
      if (line.find("updater.lock") != std::string::npos) continue;
      if (name == "openat" && line.find("O_WRONLY") == std::string::npos &&
          line.find("O_RDWR") == std::string::npos && line.find("O_CREAT") == std::string::npos) {
        continue;
      }
      out.push_back({name, n});
    }
    return out;
  }

  // Whether a traced call names a path below home outside the staging folder (a file moved
  // from there into the extension folder counts).
  static bool touchesKept(const std::string& line, const std::string& home) {
    for (std::size_t at = line.find(home); at != std::string::npos; at = line.find(home, at + 1)) {
      const std::size_t end = line.find_first_of("\">", at);
      if (line.substr(at, end - at).find("updater/work") == std::string::npos) return true;
    }
    return false;
  }

  void sweepUpdate(const std::string& says, const char* way, bool drops);

  // Kills the run at each point, then checks that a normal run and a rollback put things
  // right. Returns how many points recovered.
  int sweep(const std::vector<std::string>& args, const std::vector<Point>& at,
            const Tree& original, const Tree& updated) {
    int recovered = 0;
    for (const Point& p : at) {
      load();
      const std::string where = fmt::format("killed at {} #{}", p.call, p.n);
      strace({"-qq", "-o", "/dev/null", "-e", "trace=" + p.call, "-e",
              fmt::format("inject={}:signal=SIGKILL:when={}", p.call, p.n)},
             args);
      const Exit next = st.updater({});
      EXPECT_EQ(next.code, 0) << where << "\n" << next.err << st.log();
      const bool forward = tree(st.ext()) == updated;
      EXPECT_TRUE(forward) << where << ": the next run leaves the folder at the new version";
      const Exit back = st.updater({"--rollback"});
      EXPECT_EQ(back.code, 0) << where << "\n" << back.err;
      const bool backward = tree(st.ext()) == original;
      EXPECT_TRUE(backward) << where << ": a rollback gives back the original";
      if (next.code == 0 && forward && back.code == 0 && backward) ++recovered;
    }
    return recovered;
  }
};

// Updates once, by the way the log names (says), and rolls back; then kills an update at
// each of its points and checks that the next run and a rollback put things right.
void CrashSweep::sweepUpdate(const std::string& says, const char* way, bool drops) {
  const Tree original = tree(st.ext());
  ASSERT_EQ(st.updater({}).code, 0);
  ASSERT_NE(st.log().find(says), std::string::npos) << st.log();
  const Tree updated = tree(st.ext());
  // Where the update knows what the old release owned, its dropped files leave with it.
  EXPECT_EQ(updated.contains("dropped.js"), !drops);
  EXPECT_EQ(updated.contains("legacy/old.js"), !drops);
  EXPECT_EQ(fs::exists(st.ext() / "legacy"), !drops);
  ASSERT_EQ(st.updater({"--rollback"}).code, 0);
  ASSERT_EQ(tree(st.ext()), original);

  save();
  const std::vector<Point> update = points({});
  load();
  const int recovered = sweep({}, update, original, updated);
  EXPECT_GT(update.size(), 40u);
  EXPECT_EQ(recovered, static_cast<int>(update.size()));
  std::printf("crash sweep (%s): update %d of %zu kill points recovered\n", way, recovered,
              update.size());
}

TEST_F(CrashSweep, EveryKillDuringAnUpdateOrARollbackIsPutRight) {
  publish(false);
  const Tree original = tree(st.ext());
  // A first update and rollback leave a backup slot, the remembered folders and the log, as
  // on a machine that has run the updater before.
  ASSERT_EQ(st.updater({}).code, 0);
  const Tree updated = tree(st.ext());
  ASSERT_NE(updated, original);
  ASSERT_EQ(st.updater({"--rollback"}).code, 0);
  ASSERT_EQ(tree(st.ext()), original);

  save();
  const std::vector<Point> update = points({});
  load();
  const int updateRecovered = sweep({}, update, original, updated);

  load();
  ASSERT_EQ(st.updater({}).code, 0);
  save();
  const std::vector<Point> rollback = points({"--rollback"});
  load();
  const int rollbackRecovered = sweep({"--rollback"}, rollback, original, updated);

  EXPECT_GT(update.size(), 40u);
  EXPECT_GT(rollback.size(), 20u);
  EXPECT_EQ(updateRecovered, static_cast<int>(update.size()));
  EXPECT_EQ(rollbackRecovered, static_cast<int>(rollback.size()));
  RecordProperty("update_points", static_cast<int>(update.size()));
  RecordProperty("rollback_points", static_cast<int>(rollback.size()));
  std::printf("crash sweep: update %d of %zu kill points recovered, rollback %d of %zu\n",
              updateRecovered, update.size(), rollbackRecovered, rollback.size());
}

// The same for an update that comes as a patch: its download, its rebuilt copy and the
// change of the folder, which removes the files the patch names as 1.0's alone. The rollback
// is the same as after any update and is not swept again.
TEST_F(CrashSweep, EveryKillDuringAPatchUpdateIsPutRight) {
  publish(true);
  sweepUpdate("release 2.0: patch from 1.0", "patch", true);
}

// The same for an update that fetches the entries the folder lacks by ranges: the entries
// kept as they arrive, the staged copy and the change of the folder.
TEST_F(CrashSweep, EveryKillDuringARangeUpdateIsPutRight) {
  share();
  publish(false);  // no earlier release: no patch
  sweepUpdate("release 2.0: ranges, ", "ranges", false);
}

}  // namespace
}  // namespace morvika::e2e
