// The life of one person's extension folder between and during runs of the built updater: a
// seeded, deterministic sequence of steps drawn from updates and rollbacks (either may be
// killed at a file-system call), new releases, the person's own edits and files, the folder
// unplugged and plugged in again, another working folder, a stepped clock and two runs at
// once. After every step it checks what must hold whatever happened:
//  - nothing outside the extension folder and the data directory changed;
//  - while no record of an unfinished change names the folder, it holds one whole state: the
//    one before the last change or the one that change aimed at (never a mix), and a run
//    that exited 0 left no such record;
//  - the person's own files are there, unchanged;
//  - the backup slot holds the folder as it was before the last completed update;
//  - a rollback that exits 0 gives back that folder, plus the person's files; one from a
//    backup the person wrote into (through a shared file) is refused with exit code 4;
//  - while the folder is unplugged nothing is written at its place.
// It prints its seed and the number of steps and runs; on a failure, the shortest list of
// steps it finds that still fails.
//
//   life_sim [--seed N] [--steps N] [--lives N] [--shrink-seconds N]
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Tree;
using testing::write_text;
using Files = std::map<std::string, std::string>;

enum class Kind { update, rollback, publish, edit, own, unplug, plug, cwd, clock, together };

struct Step {
  Kind kind;
  std::string kill;  // "<call>:<n>" for a run killed there; "" for a whole run
  int a = 0;         // a choice the step needs (which file, which folder, how far)
};

std::string show(const Step& s) {
  static const char* names[] = {"update", "rollback", "publish", "edit",  "own",
                                "unplug", "plug",     "cwd",     "clock", "together"};
  std::string out = names[static_cast<int>(s.kind)];
  if (!s.kill.empty()) out += " killed at " + s.kill;
  if (s.kind != Kind::update && s.kind != Kind::rollback) out += fmt::format(" ({})", s.a);
  return out;
}

std::vector<Step> draw(std::uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int below) {
    return static_cast<int>(rng() % static_cast<std::uint64_t>(below));
  };
  static const char* calls[] = {"rename", "unlink", "link", "openat", "write", "fsync", "mkdir"};
  std::vector<Step> out;
  // Weights: runs most often, then the things that happen between them.
  const std::vector<std::pair<Kind, int>> weights = {
      {Kind::update, 8}, {Kind::rollback, 4}, {Kind::publish, 3}, {Kind::edit, 3},
      {Kind::own, 2},    {Kind::unplug, 1},   {Kind::plug, 2},    {Kind::cwd, 1},
      {Kind::clock, 1},  {Kind::together, 1}};
  int total = 0;
  for (const auto& [k, w] : weights)
    total += w;
  for (int i = 0; i < n; ++i) {
    int r = pick(total);
    Kind kind = Kind::update;
    for (const auto& [k, w] : weights) {
      if (r < w) {
        kind = k;
        break;
      }
      r -= w;
    }
    Step s{kind, "", pick(1000)};
    if ((kind == Kind::update || kind == Kind::rollback) && pick(2) == 0) {
      s.kill = fmt::format("{}:{}", calls[pick(7)], 1 + pick(60));
    }
    out.push_back(s);
  }
  return out;
}

std::string versionOf(const Tree& t) {
  auto it = t.find("manifest.json");
  if (it == t.end()) return "";
  const std::size_t at = it->second.find("\"version\": \"");
  if (at == std::string::npos) return "";
  const std::size_t from = at + 12;
  return it->second.substr(from, it->second.find('"', from) - from);
}

int major(const std::string& v) {
  return v.empty() ? 0 : std::atoi(v.c_str());
}

Tree overlay(Tree base, const Tree& top) {
  for (const auto& [k, v] : top)
    base[k] = v;
  return base;
}

// One life: the steps played against a fresh home, with the model of what the folder must
// hold. Returns the first broken rule, or nothing.
class Life {
 public:
  explicit Life(bool verbose) : verbose_(verbose) {}

  std::optional<std::string> live(const std::vector<Step>& steps) {
    setUp();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      codes_.clear();
      std::string broken = play(steps[i]);
      if (verbose_) {
        std::printf("  step %zu: %s%s%s%s\n", i + 1, show(steps[i]).c_str(), codes_.c_str(),
                    recorded() ? " [unfinished]" : "", plugged_ ? "" : " [unplugged]");
      }
      if (broken.empty()) broken = check();
      if (!broken.empty()) {
        tearDown();
        return fmt::format("step {} ({}): {}", i + 1, show(steps[i]), broken);
      }
    }
    tearDown();
    return std::nullopt;
  }

  int runs() const { return runs_; }

 private:
  bool verbose_;
  std::unique_ptr<Stage> st_;
  fs::path disk_;  // where the folder's drive keeps it
  bool mountable_ = false;
  bool plugged_ = true;
  fs::path cwd_;
  bool relative_ = false;  // runs name the folder by --dir relative to cwd_
  std::string clock_;      // seconds the clock is stepped by
  int runs_ = 0;
  std::string codes_;  // the exit codes of this step's runs (-1: killed)
  int release_ = 1;
  Files releaseFiles_;
  Tree latest_;                 // the newest published release as a folder holds it
  Tree cur_;                    // the extension's files in the folder (the person's own left out)
  std::optional<Tree> before_;  // what the backup slot holds: a state the folder once held
  std::set<Tree> history_;      // every state the folder held whole
  bool tainted_ = false;        // the person wrote into a file the backup shares
  ino_t slotIndex_ = 0;         // the slot's index file: another one means another slot
  std::optional<Tree> aim_;     // what an unfinished change aimed at
  bool aimIsRollback_ = false;
  std::set<std::string> editedAdded_;  // files the last update added, edited by the person since

  // What a rollback gives: the backed-up folder, and the files the update added that the
  // person has edited since, as they are (a rollback keeps those).
  Tree rolledBack() const {
    Tree t = before_.value_or(cur_);
    for (const std::string& rel : editedAdded_)
      if (cur_.contains(rel)) t[rel] = cur_.at(rel);
    return t;
  }

  // A rollback left unfinished is finished by the next run's recovery, before anything else:
  // the folder then holds what the rollback aimed at.
  void recoverFirst() {
    if (plugged_ && aim_ && aimIsRollback_ && !tainted_) {
      cur_ = *aim_;
      aim_.reset();
    }
  }
  Files own_;
  Tree outside_;  // the home, but the folder and the data directory
  int edits_ = 0;

  const fs::path& ext() const { return st_->ext(); }

  void setUp() {
    st_ = std::make_unique<Stage>();
    Files files;
    for (const char* n : {"js/a.js", "js/b.js", "js/c.js", "css/site.css", "background.js"})
      files[n] = fmt::format("// {} of 1\n", n);
    files["sw-build.json"] = "{\"version\": \"1\"}\n";
    fs::remove_all(ext());
    testing::make_extension_folder(ext(), "1", files);
    cur_ = testing::tree_of(ext());
    history_ = {cur_};
    releaseFiles_ = files;
    latest_ = cur_;
    for (const auto& [rel, text] : cur_)
      published_.insert(rel);
    st_->publish_zip("1", testing::release_zip("1", files));
    st_->serve();
    disk_ = st_->root() / "disk";
    fs::create_directories(disk_);
    fs::copy(ext(), disk_, fs::copy_options::recursive);
    fs::remove_all(ext());
    fs::create_directories(ext());
    mountable_ = ::mount(disk_.c_str(), ext().c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mountable_) {
      fs::remove(ext());
      fs::rename(disk_, ext());  // unplugging moves the folder aside instead
    }
    cwd_ = st_->home();
    fs::create_directories(st_->data_dir());  // made by the first run: not a change outside
    outside_ = outside();
  }

  void tearDown() {
    if (mountable_ && plugged_) (void)::umount2(ext().c_str(), MNT_DETACH);
    st_.reset();
    plugged_ = true;
  }

  // Every file and folder below home, but the extension folder and the data directory.
  Tree outside() const {
    Tree out;
    const fs::path data = st_->data_dir();
    for (auto it = fs::recursive_directory_iterator(st_->home());
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == ext() || it->path() == data) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string rel = it->path().lexically_relative(st_->home()).string();
      out[rel] = it->is_regular_file() ? "f:" + read_text(it->path()) : "d";
    }
    return out;
  }

  // The status file's temporary siblings: a run killed while writing it leaves one, which
  // the next run sweeps up.
  static bool statusTemporary(const std::string& rel) {
    return rel.starts_with("morvika-updater.json.") && rel.ends_with(".tmp");
  }

  Tree folder() const {
    Tree t = testing::tree_of(ext());
    for (const auto& [rel, text] : own_)
      t.erase(rel);
    std::erase_if(t, [](const auto& kv) { return statusTemporary(kv.first); });
    return t;
  }

  bool recorded() const { return !testing::names_in(st_->data_dir() / "journal").empty(); }

  Exit updater(std::vector<std::string> args, const std::string& kill = "") {
    ++runs_;
    if (relative_) {
      args.push_back("--dir");
      args.push_back(ext().lexically_relative(cwd_).string());
    }
    auto env = st_->env();
    if (!clock_.empty()) env["MORVIKA_DEV_CLOCK_STEP"] = clock_;
    std::vector<std::string> all = {"--chdir=" + cwd_.string()};
    if (!kill.empty()) {
      const auto prefix = strace_kill_at(kill);
      all.insert(all.end(), prefix.begin(), prefix.end());
      no_leak_check(env);
    }
    all.push_back(MORVIKA_UPDATER_BIN);
    all.insert(all.end(), args.begin(), args.end());
    fs::create_directories(st_->root() / "updater-run");
    Exit e = run("/usr/bin/env", all, env, st_->root() / "updater-run");
    codes_ += fmt::format(" -> {}", e.code);
    return e;
  }

  // What an update from the model's folder gives: the new release over it, less files of a
  // release that the new one lacks, where the updater knew them as the old release's (now:
  // the folder as found, which shows which of those left). Any other file stays.
  Tree updated(const Tree& now) const {
    if (major(versionOf(latest_)) <= major(versionOf(cur_))) return cur_;
    Tree t = overlay(cur_, latest_);
    for (const auto& [rel, text] : cur_) {
      if (!latest_.contains(rel) && published_.contains(rel) && !now.contains(rel)) t.erase(rel);
    }
    return t;
  }
  std::set<std::string> published_;  // every path a release has had

  // After a run: the folder is whole at one of the states the model allows, or a record says
  // a change is unfinished; the model follows what happened.
  std::string settle(const Exit& e, bool rollback, bool killed) {
    if (!plugged_) return "";
    if (!killed && e.code == 0 && recorded()) return "exit 0 with a change left unfinished";
    if (!killed && e.code == 0) {
      for (const auto& [rel, text] : testing::tree_of(ext()))
        if (statusTemporary(rel)) return "exit 0 left " + rel;
    }
    if (!killed && e.code == 4 && recorded() && tainted_) reinstall();
    const Tree now = folder();
    if (recorded()) {
      if (!aim_) {
        aim_ = rollback ? rolledBack() : updated(now);
        aimIsRollback_ = rollback;
      }
      return "";
    }
    // Whole at: the state before (nothing done, or put back), what this run aimed at, or what
    // an earlier unfinished change aimed at.
    std::vector<Tree> whole;
    if (killed || !(rollback && e.code != 0)) {
      if (!rollback) whole.push_back(updated(now));
      if (rollback && before_) whole.push_back(rolledBack());
    }
    if (aim_) whole.push_back(*aim_);
    aim_.reset();
    if (now == cur_) return "";
    for (const Tree& t : whole) {
      if (now == t) {
        cur_ = now;
        history_.insert(cur_);
        return "";
      }
    }
    return "the folder holds a mix: " + diff(now, cur_);
  }

  // What the person does when told the backup changed: puts the version they had back by
  // hand, writing into the files that are there.
  void reinstall() {
    for (const auto& [rel, text] : folder())
      if (!cur_.contains(rel)) fs::remove(ext() / rel);
    for (const auto& [rel, text] : cur_)
      write_text(ext() / rel, text.substr(2));
  }

  static std::string diff(const Tree& now, const Tree& want) {
    std::string out;
    for (const auto& [k, v] : now)
      if (!want.contains(k) || want.at(k) != v) out += " +" + k + "=" + v.substr(0, 30);
    for (const auto& [k, v] : want)
      if (!now.contains(k)) out += " -" + k;
    return out;
  }

  std::string play(const Step& s) {
    switch (s.kind) {
      case Kind::update: {
        recoverFirst();
        const Exit e = updater({}, s.kill);
        const bool killed = !s.kill.empty() && e.code == -1;
        if (!killed && plugged_ && e.code == 0 && folder() != updated(folder()))
          return fmt::format("update exit 0 but the folder is not {}: {}",
                             versionOf(updated(folder())), diff(folder(), updated(folder())));
        return settle(e, false, killed);
      }
      case Kind::rollback: {
        recoverFirst();
        const bool wasTainted = tainted_;
        const Tree was = plugged_ ? folder() : Tree{};
        const Exit e = updater({"--rollback"}, s.kill);
        const bool killed = !s.kill.empty() && e.code == -1;
        if (!killed && plugged_ && !aim_ && !recorded()) {
          if (wasTainted && before_ && e.code != 4)
            return fmt::format("a rollback from a changed backup exited {}", e.code);
          if (wasTainted && folder() != was) return "a changed backup was restored";
          if (e.code == 0 && (!before_ || folder() != rolledBack()))
            return "rollback exit 0 but the folder is not the one before the update: " +
                   diff(folder(), rolledBack());
        }
        return settle(e, true, killed);
      }
      case Kind::publish: {
        ++release_;
        const std::string v = std::to_string(release_);
        std::mt19937_64 rng(static_cast<std::uint64_t>(s.a));
        Files files = releaseFiles_;
        for (auto& [rel, text] : files)
          if (rng() % 2 == 0) text = fmt::format("// {} of {}\n", rel, v);
        files["sw-build.json"] = fmt::format("{{\"version\": \"{}\"}}\n", v);
        files[fmt::format("js/new{}.js", v)] = "// added in " + v + "\n";
        std::vector<std::string> names;
        for (const auto& [rel, text] : files)
          if (rel.starts_with("js/")) names.push_back(rel);
        if (names.size() > 2) files.erase(names[rng() % names.size()]);
        releaseFiles_ = files;
        st_->publish_zip(v, testing::release_zip(v, files));
        latest_.clear();
        for (const auto& [rel, text] : files)
          latest_[rel] = "f:" + text;
        latest_["manifest.json"] = "f:" + testing::extension_manifest(v);
        for (const auto& [rel, text] : latest_)
          published_.insert(rel);
        return "";
      }
      case Kind::edit: {
        if (!plugged_) return "";
        std::vector<std::string> names;
        for (const auto& [rel, text] : folder())
          if (rel != "manifest.json" && rel != "sw-build.json") names.push_back(rel);
        if (names.empty()) return "";
        const std::string rel = names[static_cast<std::size_t>(s.a) % names.size()];
        struct stat sb {};
        const bool shared = ::stat((ext() / rel).c_str(), &sb) == 0 && sb.st_nlink > 1;
        write_text(ext() / rel, fmt::format("// edited in place {}\n", ++edits_));
        if (shared) tainted_ = true;
        if (before_ && !before_->contains(rel)) editedAdded_.insert(rel);
        if (!recorded()) {
          cur_[rel] = "f:" + read_text(ext() / rel);
          history_.insert(cur_);
        }
        return "";
      }
      case Kind::own: {
        if (!plugged_) return "";
        const std::string rel = fmt::format("notes/own-{}.txt", s.a);
        own_[rel] = fmt::format("the person's own {}\n", s.a);
        write_text(ext() / rel, own_[rel]);
        return "";
      }
      case Kind::unplug: {
        if (!plugged_) return "";
        plugged_ = false;
        if (mountable_) {
          if (::umount2(ext().c_str(), 0) != 0) return "cannot unmount";
          if (s.a % 2 == 0) fs::remove(ext());  // as automounters do
        } else {
          fs::rename(ext(), disk_);
        }
        return "";
      }
      case Kind::plug: {
        if (plugged_) return "";
        if (mountable_) {
          if (fs::exists(ext()) && !testing::names_in(ext()).empty())
            return "something was written at the unplugged folder's place";
          fs::create_directories(ext());
          if (::mount(disk_.c_str(), ext().c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "cannot mount";
        } else {
          if (fs::exists(ext())) return "the unplugged folder was made again";
          fs::rename(disk_, ext());
        }
        plugged_ = true;
        return "";
      }
      case Kind::cwd: {
        const fs::path choices[] = {st_->home(), ext().parent_path(), st_->root()};
        cwd_ = choices[s.a % 3];
        relative_ = cwd_ == ext().parent_path() && s.a % 2 == 0;
        return "";
      }
      case Kind::clock: {
        const long long steps[] = {0, -3600, 3600, -400LL * 86400, 3 * 365LL * 86400};
        clock_ = std::to_string(steps[s.a % 5]);
        return "";
      }
      case Kind::together: {
        recoverFirst();
        runs_ += 2;
        auto env = st_->env();
        std::vector<std::unique_ptr<Running>> both;
        for (int i = 0; i < 2; ++i) {
          fs::create_directories(st_->root() / fmt::format("together-{}", i));
          both.push_back(std::make_unique<Running>(
              "/usr/bin/env",
              std::vector<std::string>{"--chdir=" + cwd_.string(), MORVIKA_UPDATER_BIN}, env,
              st_->root() / fmt::format("together-{}", i)));
        }
        Exit last;
        for (auto& r : both) {
          const Exit e = r->finish();
          codes_ += fmt::format(" -> {}", e.code);
          if (e.code != 7) last = e;
        }
        if (!plugged_) return "";
        if (last.code == 0 && folder() != updated(folder()))
          return "two runs at once left the folder at " + versionOf(folder());
        return settle(last, false, false);
      }
    }
    return "";
  }

  std::string check() {
    if (const Tree now = outside(); now != outside_)
      return "something outside the folder and the data directory changed:" + diff(now, outside_);
    if (!plugged_) {
      if (mountable_ ? fs::exists(ext()) && !testing::names_in(ext()).empty() : fs::exists(ext()))
        return "something was written at the unplugged folder's place";
      return "";
    }
    const Tree all = testing::tree_of(ext());
    for (const auto& [rel, text] : own_) {
      auto it = all.find(rel);
      if (it == all.end() || it->second != "f:" + text)
        return "the person's file " + rel + " is gone";
    }
    if (!recorded() && folder() != cur_) return "the folder holds a mix:" + diff(folder(), cur_);
    // The slot: a state the folder once held whole, unless the person wrote into it.
    const fs::path slots = st_->data_dir() / "backup";
    const auto names = testing::names_in(slots);
    if (names.size() > 1) return "more than one backup slot";
    struct stat sb {};
    const ino_t index =
        names.size() == 1 && ::stat((slots / names[0] / "morvika-backup.json").c_str(), &sb) == 0
            ? sb.st_ino
            : 0;
    if (index != slotIndex_) {
      slotIndex_ = index;
      tainted_ = false;  // a new backup
      editedAdded_.clear();
    }
    if (index != 0 && !tainted_) {
      Tree slot = testing::tree_of(slots / names[0]);
      slot.erase("morvika-backup.json");
      for (const auto& [rel, text] : own_)
        slot.erase(rel);
      if (!history_.contains(slot))
        return "the backup is no state the folder ever held whole:" + diff(slot, cur_);
      before_ = slot;
    }
    return "";
  }
};

int main(int argc, char** argv) {
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  int steps = 30, lives = 1, shrinkSeconds = 300;
  bool seeded = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long long v = std::atoll(argv[i + 1]);
    if (k == "--seed") {
      seed = static_cast<std::uint64_t>(v);
      seeded = true;
    } else if (k == "--steps") {
      steps = static_cast<int>(v);
    } else if (k == "--lives") {
      lives = static_cast<int>(v);
    } else if (k == "--shrink-seconds") {
      shrinkSeconds = static_cast<int>(v);
    }
  }
  if (!seeded) seed %= 1000000007;
  int runs = 0, played = 0;
  for (int l = 0; l < lives; ++l) {
    const std::uint64_t s = seed + static_cast<std::uint64_t>(l);
    const std::vector<Step> list = draw(s, steps);
    std::printf("life seed %llu: %d steps\n", static_cast<unsigned long long>(s), steps);
    std::fflush(stdout);
    Life life(true);
    auto broken = life.live(list);
    runs += life.runs();
    played += steps;
    if (!broken) continue;
    std::printf("FAILED: %s\n", broken->c_str());
    // The shortest list that still fails: drop steps while it keeps failing.
    std::vector<Step> shortest = list;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(shrinkSeconds);
    for (std::size_t chunk = shortest.size() / 2; chunk >= 1; chunk /= 2) {
      for (std::size_t at = 0; at < shortest.size() && std::chrono::steady_clock::now() < until;) {
        std::vector<Step> fewer = shortest;
        fewer.erase(fewer.begin() + static_cast<long>(at),
                    fewer.begin() + static_cast<long>(std::min(at + chunk, fewer.size())));
        Life again(false);
        if (!fewer.empty() && again.live(fewer)) {
          shortest = fewer;
        } else {
          at += chunk;
        }
        runs += again.runs();
      }
    }
    Life last(false);
    auto why = last.live(shortest);
    std::printf("shortest failing steps (%zu) of seed %llu:\n", shortest.size(),
                static_cast<unsigned long long>(s));
    for (const Step& st : shortest)
      std::printf("  %s\n", show(st).c_str());
    std::printf("  -> %s\n", why ? why->c_str() : "(no longer fails alone)");
    std::printf("seed %llu, %d steps, %d runs: FAILED\n", static_cast<unsigned long long>(seed),
                played, runs);
    return 1;
  }
  std::printf("seed %llu, %d lives, %d steps, %d runs: all held\n",
              static_cast<unsigned long long>(seed), lives, played, runs);
  return 0;
}

}  // namespace
}  // namespace morvika::e2e

int main(int argc, char** argv) {
  return morvika::e2e::main(argc, argv);
}
