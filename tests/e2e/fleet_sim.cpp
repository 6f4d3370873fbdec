// A fleet of installs kept up to date through a maker's ordinary slips and the caches in
// front of the release folder: a seeded, deterministic history of events, each a maker's
// step (a release, one that drops "_locales", a version published again with other bytes,
// a document dated in the future, a release the browser cannot start and the one that mends
// it, a staged release and its halt, or nothing) and then a round in which every install
// runs one background check through the real update code (run::Run, in this process, with
// its own home, clock and data directory) against two cache edges (fleet_edge.hpp) over
// real TLS, after which each install's browser loads its folders and writes its profiles as
// Chromium does. After every round it checks, for every install:
//  - each folder is byte for byte a signed release, or as it was before the round, and the
//    person's own files are there;
//  - no release the browser loads is marked bad ("installs.json");
//  - no check failed while every document the fleet could fetch was genuine and dated no
//    later than a day ahead of the install's clock;
//  - after a round that began once every cached document had expired, every install that
//    is due (the newest release is not one the browser refuses, not dated ahead, and the
//    install falls under its rollout share) holds the newest release.
// It prints the fleet's share at the newest good release after each event; on a failure,
// the shortest history it finds that still fails.
//
//   fleet_sim [--seed N] [--installs N] [--events N] [--shrink-seconds N]
//             [--off NAME,NAME...] [--quiet]
// Names for --off (each slip or cache behaviour, all on by default): stale-profile,
// drop-locales, republish, future, bad, halt, split, edges, gzip, range416, range503.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "extcheck/extcheck.hpp"
#include "feed/signed.hpp"
#include "run/run.hpp"
#include "state/state.hpp"
#include "tests/e2e/fleet_edge.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/release_cases.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"
#include "ui/ui.hpp"
#include "update/update.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Tree;
using testing::write_text;
using Files = std::map<std::string, std::string>;

// ---- the history ----------------------------------------------------------------------

enum class Kind { quiet, publish, dropLocales, republish, future, bad, staged, halt };

const char* name(Kind k) {
  static const char* names[] = {"quiet",  "publish", "drop-locales", "republish",
                                "future", "bad",     "staged",       "halt"};
  return names[static_cast<int>(k)];
}

struct Event {
  Kind kind = Kind::quiet;
  long long wait = 60;  // seconds from the maker's step to the round
  std::uint32_t a = 0;  // the choices the event makes (files changed, edges taken)
};

// Past every document's time in the cache, so a round after it meets only fresh documents.
constexpr long long kSettled = 900;

std::string show(const Event& e) {
  return fmt::format("{} then a round after {} s{}", name(e.kind), e.wait,
                     e.wait >= kSettled ? " (caches expired)" : "");
}

// Each slip once, at a place the seed picks, among ordinary releases and quiet rounds; a
// staged release comes before its halt.
std::vector<Event> draw(std::uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  auto pick = [&](long long below) {
    return static_cast<long long>(rng() % static_cast<std::uint64_t>(below));
  };
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) {
    Event e;
    e.kind = pick(5) < 2 ? Kind::publish : Kind::quiet;
    e.wait = pick(3) == 0 ? kSettled + pick(600) : 20 + pick(120);
    e.a = static_cast<std::uint32_t>(rng());
    out.push_back(e);
  }
  std::vector<Kind> slips = {Kind::dropLocales, Kind::republish, Kind::future, Kind::bad,
                             Kind::staged};
  std::shuffle(slips.begin(), slips.end(), rng);
  // Slips in the first two thirds, each followed by rounds that show what it did.
  const int room = std::max(1, n * 2 / 3);
  std::set<int> used;
  for (Kind k : slips) {
    int at = static_cast<int>(pick(room));
    while (used.contains(at) && static_cast<int>(used.size()) < room)
      at = (at + 1) % room;
    used.insert(at);
    if (at < n) out[static_cast<std::size_t>(at)].kind = k;
    if (k == Kind::staged && at + 2 < n) {
      int halt = at + 1 + static_cast<int>(pick(std::min(3, n - at - 1)));
      out[static_cast<std::size_t>(halt)].kind = Kind::halt;
      used.insert(halt);
    }
  }
  // The history ends with a release and a settled round, so the promise is judged at the end.
  if (n >= 2) {
    out[static_cast<std::size_t>(n - 2)] = {Kind::publish, 30, static_cast<std::uint32_t>(rng())};
    out[static_cast<std::size_t>(n - 1)] = {Kind::quiet, kSettled + 5,
                                            static_cast<std::uint32_t>(rng())};
  }
  return out;
}

// ---- releases -------------------------------------------------------------------------

struct Release {
  std::string version;
  Files files;  // without manifest.json
  std::string manifest;
  bool bad = false;     // the browser cannot start its worker
  bool future = false;  // its document is dated far ahead of every install's clock
  int rollout = 100;
  bool reachedAll = false;  // its share was 100 at some time

  Tree tree() const {
    Tree t;
    for (const auto& [rel, text] : files)
      t[rel] = "f:" + text;
    t["manifest.json"] = "f:" + manifest;
    return t;
  }
};

std::string vendor() {
  static const std::string text = [] {
    std::mt19937_64 rng(29);
    std::string out;
    for (int line = 0; line < 600; ++line) {
      out += ".v" + std::to_string(line) + "::after { content: \"";
      for (int i = 0; i < 60; ++i)
        out += static_cast<char>('a' + rng() % 26);
      out += "\"; }\n";
    }
    return out;
  }();
  return text;
}

std::string manifestFor(const std::string& version, bool locales) {
  std::string extra = R"("background": {"service_worker": "background.js"})";
  if (locales) extra += R"(, "default_locale": "en", "description": "__MSG_description__")";
  return testing::manifest_with(extra, "\"" + version + "\"");
}

// ---- one install ----------------------------------------------------------------------

struct Install {
  int n = 0;
  fs::path home;
  std::vector<fs::path> folders;    // one or two; folder i is loaded by profile i
  std::map<fs::path, Files> own;    // the person's own files, by folder
  long long offset = 0;             // its clock against the world's, in seconds
  int edge = 0;                     // the edge it usually reaches
  bool staleProfile = false;        // a profile that refused the folder long ago
  std::map<fs::path, Tree> before;  // each folder before the round
  int code = 0;                     // the last run's exit code
  bool ran = false;                 // whether it was on for the last round
  bool wholeAfterRefusal = false;   // its last run took the whole zip after a range refusal

  fs::path config() const { return home / ".config"; }
  fs::path dataDir() const { return home / ".local" / "share" / "morvika" / "updater"; }
  fs::path profile(std::size_t i) const {
    return config() / "google-chrome" /
           (i == 0 ? std::string("Default") : fmt::format("Profile {}", i + 1));
  }
  Tree folder(const fs::path& f) const {
    Tree t = testing::tree_of(f);
    auto it = own.find(f);
    if (it != own.end())
      for (const auto& [rel, text] : it->second)
        t.erase(rel);
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with("morvika-updater.json."); });
    return t;
  }
};

// The switches: every slip and cache behaviour, on unless named in --off.
struct Switches {
  std::set<std::string> off;
  bool on(const std::string& what) const { return !off.contains(what); }
};

struct Options {
  int installs = 200;
  Switches sw;
  bool verbose = true;
};

// ---- the world ------------------------------------------------------------------------

class Fleet {
 public:
  explicit Fleet(const Options& o) : o_(o) {}

  // Plays the history; the first broken rule, or nothing.
  std::optional<std::string> live(const std::vector<Event>& events) {
    setUp();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto began = std::chrono::steady_clock::now();
      std::string broken = play(events[i]);
      const auto played = std::chrono::steady_clock::now();
      if (broken.empty()) broken = round(events[i]);
      seconds_ = {std::chrono::duration<double>(played - began).count(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count()};
      if (o_.verbose) report(i, events[i]);
      if (!broken.empty()) return fmt::format("event {} ({}): {}", i + 1, show(events[i]), broken);
    }
    return std::nullopt;
  }

  int runs() const { return runs_; }

 private:
  Options o_;
  testing::TempDir dir_;
  std::atomic<long long> now_{0};
  std::vector<std::unique_ptr<Edge>> edges_;
  std::vector<std::shared_ptr<net::Client>> clients_;
  std::vector<Install> installs_;
  std::vector<Release> published_;  // every release signed, in order (a version may come twice)
  std::size_t latest_ = 0;          // the one "latest.json" names
  bool locales_ = true;
  int minor_ = 0;
  int runs_ = 0;
  std::string key_;
  std::map<int, int> codes_;           // exit codes of the last round, counted
  std::pair<double, double> seconds_;  // the maker's step and the round, in real seconds

  fs::path site() const { return dir_.path() / "site"; }

  base::TimePoint at(long long s) const { return base::TimePoint(std::chrono::seconds(s)); }

  void setUp() {
    // The world's clock runs behind the real one, so the maker's tool (which refuses to date
    // a document ahead of its own clock) takes every time the history gives, and a document
    // dated by the real clock lies far in the future of every install.
    now_ = std::chrono::duration_cast<std::chrono::seconds>(base::Clock::now().time_since_epoch())
               .count() -
           300LL * 86400;
    key_ = (dir_.path() / "signing.key").string();
    write_text(key_, read_text(MORVIKA_SOURCE_DIR "/tests/fixtures/TEST-ONLY-signing-key.txt"));
    fs::permissions(key_, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    fs::create_directories(site());
    // The near edge keeps documents a minute, the far one eight: an install that reached the
    // near one can meet the pair before on the far one. With "split", the two halves of a
    // pair expire apart on each edge.
    CacheRules near, far;
    near.documentSeconds = near.signatureSeconds = 60;
    far.documentSeconds = far.signatureSeconds = 480;
    if (o_.sw.on("split")) {
      near.signatureSeconds = 150;
      far.signatureSeconds = 300;
    }
    near.gzipDocuments = o_.sw.on("gzip");
    if (o_.sw.on("range503")) near.multiRange = 503;
    if (o_.sw.on("range416")) far.multiRange = 416;
    edges_.push_back(std::make_unique<Edge>(site(), now_, near));
    edges_.push_back(std::make_unique<Edge>(site(), now_, far));
    for (const auto& e : edges_) {
      net::Options opt = feed::ClientOptions();
      opt.ca_file = shared_pki().ca_file;
      opt.connect_to = e->connect_to();
      clients_.push_back(std::make_shared<net::Client>(std::move(opt)));
    }
    Release first = next(false, false, 1);
    if (!publish(first, now_)) throw std::runtime_error("the first release was refused");
    std::mt19937_64 rng(7);
    for (int i = 0; i < o_.installs; ++i) {
      Install in;
      in.n = i;
      in.home = dir_.path() / fmt::format("install-{}", i) / "home";
      const int folders = rng() % 4 == 0 ? 2 : 1;
      for (int f = 0; f < folders; ++f) {
        const fs::path folder = in.home / "extensions" / fmt::format("morvika-{}", f);
        for (const auto& [rel, text] : first.files)
          write_text(folder / rel, text);
        write_text(folder / "manifest.json", first.manifest);
        in.folders.push_back(folder);
      }
      if (rng() % 4 == 0) {
        in.own[in.folders[0]]["notes/mine.txt"] = fmt::format("install {}'s own notes\n", i);
        write_text(in.folders[0] / "notes/mine.txt", in.own[in.folders[0]]["notes/mine.txt"]);
      }
      in.offset = static_cast<long long>(rng() % 601) - 300;
      if (rng() % 10 == 0) in.offset *= 20;  // clocks off by up to 100 minutes
      in.edge = i % 2;
      in.staleProfile = o_.sw.on("stale-profile") && rng() % 3 == 0;
      fs::create_directories(in.dataDir());
      for (std::size_t f = 0; f < in.folders.size(); ++f)
        browse(in, f);
      if (in.staleProfile) {
        // A profile the person stopped using long ago, when the browser refused the folder.
        write_text(in.profile(in.folders.size()) / "Preferences",
                   fmt::format(R"({{"extensions":{{"last_chrome_version":"120.0.6099.71",)"
                               R"("settings":{{"{}":{{"path":"{}","location":4,)"
                               R"("disable_reasons":[4]}}}}}}}})",
                               settings::kExtensionID, in.folders[0].string()));
      }
      installs_.push_back(std::move(in));
    }
  }

  // The next release's files: some files changed, and "_locales" while the maker keeps it.
  Release next(bool bad, bool future, std::uint32_t a) {
    Release r;
    r.version = fmt::format("1.{}.0", minor_++);
    r.bad = bad;
    r.future = future;
    std::mt19937_64 rng(a);
    const Files last = published_.empty() ? Files{} : published_[latest_].files;
    for (const char* rel : {"js/a.js", "js/b.js", "js/c.js", "css/site.css", "icons/16.txt"}) {
      auto it = last.find(rel);
      r.files[rel] = it != last.end() && rng() % 2 == 0
                         ? it->second
                         : fmt::format("// {} of {} ({})\n", rel, r.version, rng() % 1000);
    }
    // A large file no release changes, between files that change: an install more than a
    // patch behind lacks a small part of the zip, and asks for it by several ranges.
    r.files["css/vendor.css"] = vendor();
    r.files["background.js"] =
        bad ? "throw new Error('worker " + r.version + "');\n" : "// worker " + r.version + "\n";
    if (locales_) {
      r.files["_locales/en/messages.json"] =
          R"({"description": {"message": "Morvika )" + r.version + "\"}}\n";
    }
    r.manifest = manifestFor(r.version, locales_);
    return r;
  }

  bool publish(const Release& r, long long when, const std::string& releasedAt = "") {
    testing::ZipBuilder zip;
    zip.file("morvika-extension/manifest.json", r.manifest);
    for (const auto& [rel, text] : r.files)
      zip.file("morvika-extension/" + rel, text);
    const fs::path file = dir_.path() / fmt::format("release-{}.zip", published_.size());
    zip.write(file);
    fs::create_directories(dir_.path() / "release-run");
    std::vector<std::string> args = {
        "publish-ext", "--key", key_, "--zip", file.string(), "--version", r.version, "--out",
        site().string(), "--released-at",
        releasedAt.empty() ? base::rfc3339_local(at(when)) : releasedAt, "--rollout",
        std::to_string(r.rollout),
        // A patch from the release before only: an install further behind takes the
        // entries it lacks by range requests.
        "--patches", "1"};
    const Exit e =
        run(MORVIKA_RELEASE_BIN, args, {{"PATH", "/usr/bin:/bin"}}, dir_.path() / "release-run");
    if (e.code != 0) return false;
    published_.push_back(r);
    published_.back().reachedAll = r.rollout == 100;
    latest_ = published_.size() - 1;
    return true;
  }

  // The maker's step.
  std::string play(const Event& e) {
    const long long when = now_;
    switch (e.kind) {
      case Kind::quiet:
        break;
      case Kind::publish:
        if (!publish(next(false, false, e.a), when)) return "the maker's tool refused a release";
        break;
      case Kind::dropLocales:
        if (o_.sw.on("drop-locales")) locales_ = false;
        if (!publish(next(false, false, e.a), when)) return "the maker's tool refused a release";
        break;
      case Kind::republish: {
        Release r = published_[latest_];
        if (o_.sw.on("republish")) {
          r.files["js/a.js"] = fmt::format("// js/a.js of {}, mended ({})\n", r.version, e.a);
          r.rollout = 100;
          // Refused as it should be: the maker gives the mended files a version of their own.
          if (publish(r, when)) break;
        }
        if (!publish(next(false, false, e.a), when)) return "the maker's tool refused a release";
        break;
      }
      case Kind::future: {
        const bool slip = o_.sw.on("future");
        Release r = next(false, slip, e.a);
        const std::string ahead =
            slip ? base::rfc3339_local(base::Clock::now() - std::chrono::seconds(60)) : "";
        if (!publish(r, when, ahead)) return "the maker's tool refused a release";
        break;
      }
      case Kind::bad:
        if (!publish(next(o_.sw.on("bad"), false, e.a), when))
          return "the maker's tool refused a release";
        break;
      case Kind::staged: {
        Release r = next(false, false, e.a);
        r.rollout = 30;
        if (!publish(r, when)) return "the maker's tool refused a release";
        break;
      }
      case Kind::halt: {
        if (!o_.sw.on("halt")) break;
        fs::create_directories(dir_.path() / "release-run");
        const Exit x = run(MORVIKA_RELEASE_BIN,
                           {"rollout", "--key", key_, "--out", site().string(), "--released-at",
                            base::rfc3339_local(at(when)), "0"},
                           {{"PATH", "/usr/bin:/bin"}}, dir_.path() / "release-run");
        if (x.code != 0) return "the maker's tool refused to halt: " + x.err;
        published_[latest_].rollout = 0;
        break;
      }
    }
    return "";
  }

  // One background check of install in, through edge.
  int check(Install& in, int edge) {
    ++runs_;
    run::Deps d;
    d.HTTP = clients_[static_cast<std::size_t>(edge)];
    d.UI = std::make_shared<ui::Silent>();
    d.Lang = "en";
    const long long offset = in.offset;
    d.world.os = "linux";
    d.world.home = in.home.string();
    d.world.now = [this, offset] { return at(now_.load() + offset); };
    const std::map<std::string, std::string> env = {
        {"HOME", in.home.string()},
        {"XDG_CONFIG_HOME", in.config().string()},
        {"XDG_DATA_HOME", (in.home / ".local" / "share").string()},
        {"MORVIKA_UPDATER_LANG", "en"}};
    d.world.getenv = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    d.world.sleep = [this](run::Duration s) {
      now_ += std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(s).count());
    };
    d.Jitter = [] { return run::Duration(0); };
    d.OpenSettings = [] {};
    const std::string home = in.home.string();
    d.world.getwd = [home] { return home; };
    run::Args a;
    a.Background = true;
    return run::Run(std::stop_token{}, a, d);
  }

  // The browser of profile f loads folder f, as Chromium does, and writes what it saw.
  void browse(const Install& in, std::size_t f) {
    const fs::path& folder = in.folders[f];
    const auto checked = extcheck::Check(folder.string(), settings::kExtensionID);
    std::string entry = fmt::format(R"("path":"{}","location":4)", folder.string());
    if (const auto* facts = std::get_if<extcheck::Facts>(&checked)) {
      if (read_text(folder / "background.js").starts_with("throw")) {
        entry += R"(,"serviceworkerevents":[])";  // the worker did not start
      } else {
        entry += fmt::format(R"(,"service_worker_registration_info":{{"version":"{}"}},)"
                             R"("serviceworkerevents":["runtime.onInstalled"])",
                             facts->version);
      }
    } else {
      entry += R"(,"disable_reasons":[4])";  // refused to load
    }
    write_text(in.profile(f) / "Preferences",
               fmt::format(R"({{"extensions":{{"last_chrome_version":"156.0.7500.0",)"
                           R"("settings":{{"{}":{{{}}}}}}}}})",
                           settings::kExtensionID, entry));
  }

  const Release& latest() const { return published_[latest_]; }

  // The newest release every install should reach: the latest one the browser loads.
  std::optional<Tree> newestGood() const {
    for (std::size_t i = published_.size(); i-- > 0;) {
      const Release& r = published_[i];
      if (!r.bad && !r.future && r.reachedAll) return r.tree();
    }
    return std::nullopt;
  }

  // Every install runs one check, spread over the first minute of the round; then each
  // browser loads its folders. Returns the first broken rule.
  std::string round(const Event& e) {
    now_ += e.wait;
    codes_.clear();
    std::mt19937_64 rng(e.a);
    for (Install& in : installs_) {
      for (const fs::path& f : in.folders)
        in.before[f] = in.folder(f);
    }
    const long long start = now_;
    for (std::size_t i = 0; i < installs_.size(); ++i) {
      Install& in = installs_[i];
      now_ = std::max<long long>(
          now_, start + static_cast<long long>(i) * 60 / static_cast<long long>(installs_.size()));
      const int edge = o_.sw.on("edges") && rng() % 4 == 0 ? 1 - in.edge : in.edge;
      // Now and then a computer is off for a round, and falls more than a patch behind.
      in.ran = rng() % 8 != 0;
      if (!in.ran) continue;
      const Edge& used = *edges_[static_cast<std::size_t>(edge)];
      const int refused = used.refused(), whole = used.wholeZips();
      in.code = check(in, edge);
      // A refusal of several ranges is met with single ranges, which this edge serves.
      in.wholeAfterRefusal = used.refused() > refused && used.wholeZips() > whole;
      ++codes_[in.code];
      for (std::size_t f = 0; f < in.folders.size(); ++f)
        browse(in, f);
    }
    for (Install& in : installs_) {
      if (std::string broken = judge(in, e.wait >= kSettled); !broken.empty())
        return fmt::format("install {}: {}", in.n, broken);
    }
    return "";
  }

  std::string judge(const Install& in, bool settled) const {
    std::set<Tree> signedTrees;
    std::set<std::string> bad;
    for (const Release& r : published_) {
      signedTrees.insert(r.tree());
      if (r.bad) bad.insert(r.version);
    }
    for (const fs::path& f : in.folders) {
      const Tree now = in.folder(f);
      if (auto it = in.own.find(f); it != in.own.end()) {
        const Tree all = testing::tree_of(f);
        for (const auto& [rel, text] : it->second) {
          auto got = all.find(rel);
          if (got == all.end() || got->second != "f:" + text)
            return fmt::format("{}: the person's file {} is gone", f.filename().string(), rel);
        }
      }
      if (now != in.before.at(f) && !signedTrees.contains(now))
        return fmt::format("{} holds no signed release: {}", f.filename().string(), closest(now));
    }
    const state::Installs marks = state::ReadInstalls(in.dataDir().string());
    for (const std::string& v : marks.Bad) {
      if (!bad.contains(v)) return fmt::format("the good release {} is marked bad", v);
    }
    const Release& l = latest();
    // A document dated ahead of the install's clock may be refused, and so may the run.
    const bool ahead = l.future;
    if (!in.ran) return "";
    if (in.code != 0 && !ahead)
      return fmt::format("the check exited {} ({})", in.code, lastLog(in));
    if (in.wholeAfterRefusal)
      return "the check took the whole zip when only a request for several ranges was refused";
    if (!settled || l.bad || ahead) return "";
    if (l.rollout < 100) {
      auto id = state::InstallID(in.dataDir().string());
      if (!id || !update::InRollout(*id, l.version, l.rollout)) return "";
    }
    const Tree want = l.tree();
    for (const fs::path& f : in.folders) {
      if (in.folder(f) != want)
        return fmt::format("{} did not reach {} after the caches expired: {} ({})",
                           f.filename().string(), l.version, closest(in.folder(f)), lastLog(in));
    }
    return "";
  }

  // The signed release a folder is nearest to, and how it differs.
  std::string closest(const Tree& t) const {
    std::string best;
    std::size_t fewest = SIZE_MAX;
    for (std::size_t i = 0; i < published_.size(); ++i) {
      const Tree want = published_[i].tree();
      std::string diff;
      std::size_t n = 0;
      for (const auto& [k, v] : t)
        if (!want.contains(k) || want.at(k) != v) ++n, diff += " +" + k;
      for (const auto& [k, v] : want)
        if (!t.contains(k)) ++n, diff += " -" + k;
      if (n < fewest) {
        fewest = n;
        best = n == 0 ? fmt::format("release {} (#{})", published_[i].version, i + 1)
                      : fmt::format("release {} (#{}) but{}", published_[i].version, i + 1, diff);
      }
    }
    return best;
  }

  std::string lastLog(const Install& in) const {
    std::string log = read_text(in.dataDir() / "update.log");
    while (!log.empty() && log.back() == '\n')
      log.pop_back();
    const auto nl = log.rfind('\n');
    return nl == std::string::npos ? log : log.substr(nl + 1);
  }

  void report(std::size_t i, const Event& e) const {
    const auto want = newestGood();
    int at = 0;
    for (const Install& in : installs_) {
      bool all = want.has_value();
      for (const fs::path& f : in.folders)
        all = all && in.folder(f) == *want;
      at += all;
    }
    std::string codes;
    for (const auto& [c, n] : codes_)
      codes += fmt::format(" {}x{}", n, c);
    std::printf(
        "  event %zu: %-46s latest %s%s; at the newest good release: %d/%zu (%.1f%%); "
        "exit codes%s; edges filled %d/%d, ranged %d/%d, refused %d/%d [%.1f s + %.1f s]\n",
        i + 1, show(e).c_str(), latest().version.c_str(),
        latest().rollout < 100 ? fmt::format(" ({}%)", latest().rollout).c_str() : "", at,
        installs_.size(), 100.0 * at / static_cast<double>(installs_.size()), codes.c_str(),
        edges_[0]->filled(), edges_[1]->filled(), edges_[0]->ranged(), edges_[1]->ranged(),
        edges_[0]->refused(), edges_[1]->refused(), seconds_.first, seconds_.second);
    std::fflush(stdout);
  }
};

std::set<std::string> split(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.insert(item);
  return out;
}

int main(int argc, char** argv) {
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  int events = 16, shrinkSeconds = 300;
  bool seeded = false;
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--quiet") {
      o.verbose = false;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string v = argv[++i];
    const long long n = std::atoll(v.c_str());
    if (k == "--seed") {
      seed = static_cast<std::uint64_t>(n);
      seeded = true;
    } else if (k == "--installs") {
      o.installs = static_cast<int>(n);
    } else if (k == "--events") {
      events = static_cast<int>(n);
    } else if (k == "--shrink-seconds") {
      shrinkSeconds = static_cast<int>(n);
    } else if (k == "--off") {
      o.sw.off = split(v);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  if (!seeded) seed %= 1000000007;
  const std::vector<Event> history = draw(seed, events);
  std::printf("fleet seed %llu: %d installs, %d events\n", static_cast<unsigned long long>(seed),
              o.installs, events);
  std::fflush(stdout);
  Fleet fleet(o);
  const auto broken = fleet.live(history);
  int runs = fleet.runs();
  if (!broken) {
    std::printf("seed %llu, %d installs, %d events, %d runs: all held\n",
                static_cast<unsigned long long>(seed), o.installs, events, runs);
    return 0;
  }
  std::printf("FAILED: %s\n", broken->c_str());
  std::fflush(stdout);
  // The shortest history that still fails: drop events while it keeps failing.
  Options quiet = o;
  quiet.verbose = false;
  std::vector<Event> shortest = history;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(shrinkSeconds);
  for (std::size_t chunk = shortest.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t at = 0; at < shortest.size() && std::chrono::steady_clock::now() < until;) {
      std::vector<Event> fewer = shortest;
      fewer.erase(fewer.begin() + static_cast<long>(at),
                  fewer.begin() + static_cast<long>(std::min(at + chunk, fewer.size())));
      Fleet again(quiet);
      if (!fewer.empty() && again.live(fewer)) {
        shortest = fewer;
      } else {
        at += chunk;
      }
      runs += again.runs();
    }
  }
  Fleet last(o);
  std::printf("shortest failing history (%zu events) of seed %llu:\n", shortest.size(),
              static_cast<unsigned long long>(seed));
  auto why = last.live(shortest);
  std::printf("  -> %s\n", why ? why->c_str() : "(no longer fails alone)");
  std::printf("seed %llu, %d installs, %d events, %d runs: FAILED\n",
              static_cast<unsigned long long>(seed), o.installs, events, runs);
  return 1;
}

}  // namespace
}  // namespace morvika::e2e

int main(int argc, char** argv) {
  return morvika::e2e::main(argc, argv);
}
