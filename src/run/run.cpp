#include "run/run.hpp"

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "extcheck/version.hpp"
#include "feed/release.hpp"
#include "feed/signed.hpp"
#include "platform/platform.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"
#include "transaction/change.hpp"
#include "ui/errors.hpp"

namespace morvika::run {

namespace {

constexpr std::string_view kPrivacySettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";

// Releases the run lock at most once: explicitly before Done, or when leaving Run.
class LockGuard {
 public:
  explicit LockGuard(state::Release release) : release_(std::move(release)) {}
  ~LockGuard() { release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  void release() {
    if (!release_) return;
    auto r = release_();
    (void)r;  // a lock that cannot be removed goes stale and is broken by the next run
    release_ = nullptr;
  }

 private:
  state::Release release_;
};

// Calls UI.Close() as the very last action of Run.
class CloseGuard {
 public:
  explicit CloseGuard(ui::UI& ui) : ui_(ui) {}
  ~CloseGuard() { ui_.Close(); }
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  ui::UI& ui_;
};

}  // namespace

Deps withDefaults(Deps d, bool background) {
  if (!d.HTTP) d.HTTP = feed::NewClient();
  if (!d.UI || background) d.UI = std::make_shared<ui::Silent>();
  if (d.Lang.empty()) d.Lang = "en";
  if (!d.world.now || !d.world.getenv || !d.world.sleep || !d.world.getwd) {
    const sys::World real = platform::real_world();
    if (!d.world.now) d.world.now = real.now;
    if (!d.world.getenv) d.world.getenv = real.getenv;
    if (!d.world.sleep) d.world.sleep = real.sleep;
    if (!d.world.getwd) d.world.getwd = real.getwd;
  }
  if (!d.Jitter) {
    d.Jitter = [] {
      static std::mt19937_64 gen{std::random_device{}()};
      std::uniform_int_distribution<Duration::rep> dist(
          0, std::chrono::duration_cast<Duration>(std::chrono::minutes(30)).count() - 1);
      return Duration(dist(gen));
    };
  }
  if (!d.OpenSettings) {
    d.OpenSettings = [goos = d.world.os] {
      if (goos != "darwin") return;
      auto r = sys::start_process("/usr/bin/open", {std::string(kPrivacySettings)});
      (void)r;  // nothing to do when the settings cannot be opened
    };
  }
  return d;
}

bool autoEnabled(const Deps& d) {
  return d.Schedule && d.Schedule->Enabled();
}

int codeOfErr(const Error& err) {
  if (base::is(err, Sentinel::network)) return 6;
  if (base::is(err, Sentinel::permission)) return 5;
  if (base::is(err, Sentinel::verify)) return 2;
  return 4;
}

int codeOf(const std::vector<update::Outcome>& outcomes) {
  std::set<int> codes;
  bool any_extension = false;
  for (const auto& o : outcomes) {
    if (o.Err) codes.insert(codeOfErr(*o.Err));
    if (o.Action != update::Action::NotMorvika) any_extension = true;
  }
  if (!any_extension) return 3;
  for (int c : {4, 5, 2, 6}) {
    if (codes.contains(c)) return c;
  }
  return 0;
}

namespace {

// The data folder of the run, absolute where the working folder is known.
std::string dataDirOf(const Deps& d) {
  std::string dataDir = state::DataDir(d.world.os, d.world.home, d.world.getenv);
  if (std::string abs = absolute(d, dataDir); !abs.empty()) dataDir = std::move(abs);
  return dataDir;
}

// --auto on|off: switches automatic updates for the folders found, and says so.
int switchAuto(const Deps& d, const Args& a, const std::string& dataDir) {
  const found f = find(d, a, dataDir);
  const bool on = a.Auto == "on";
  if (auto r = setAuto(d, on, f.dirs, dataDir); !r) {
    d.UI->Message(ui::T(d.Lang, "autoFailed", ui::ErrorText(d.Lang, r.error().text())));
    return 4;
  }
  d.UI->Message(autoMsg(d.Lang, on));
  return 0;
}

// The folders the run works on, and how it came to them.
struct Targets {
  std::vector<std::string> dirs;
  bool blocked = false;    // none found, because the system refused to let the run look
  bool pickTried = false;  // the person was asked to pick one
};

// Finds the folders: waits for, asks about and lets the person pick around a refusal in a run
// by hand; delays a background run that follows a recent one; remembers what it found.
Targets targetsOf(const Deps& d, const Args& a, const std::string& dataDir) {
  ui::UI& ui = *d.UI;
  found f = find(d, a, dataDir);
  if (a.Background) maybeJitter(d, f.dirs);
  if (!a.Background && !a.Rollback && f.dirs.empty()) {
    if (f.folderBlocked) f = waitFolder(d, a, dataDir, ui);
    if (f.dirs.empty() && f.blocked()) f = askBlocked(d, a, dataDir, ui, f);
  }
  Targets t;
  t.blocked = f.dirs.empty() && f.blocked();
  t.dirs = f.dirs;
  if (t.dirs.empty() && !a.Background && !a.Rollback) {
    t.pickTried = true;
    if (std::string p = pick(d, ui); !p.empty()) t.dirs = {p};
  }
  remember(d, dataDir, t.dirs);
  return t;
}

// Ends the run with s: the lock goes first, then the front end hears how the run ended.
int finish(ui::UI& ui, LockGuard& held, const ui::Summary& s) {
  held.release();
  ui.Done(s);
  return s.Code;
}

// The summary's start: folders whose new version the browser refused go back before
// anything else, and what the front end needs to offer automatic updates.
ui::Summary summaryOf(const Deps& d, const std::string& dataDir, const std::string& mode,
                      const Targets& t, bool onNow) {
  ui::Summary s;
  if (!state::ReadInstalls(dataDir).Pending.empty()) {
    s.Restores = heal(d, dataDir, mode, profiles(d));
    markRestored(s.Restores);
  }
  s.CanAuto = d.Schedule && d.Self;
  s.AutoEnabled = onNow;
  s.PickTried = t.pickTried;
  s.FirstRun = onNow ? false : (!d.Self || !d.Self->Installed());
  return s;
}

// What the profiles show before any folder changes: after the update only what changed since
// counts against the release. Not read when every folder already holds the release.
std::optional<std::vector<discover::ProfileRecord>> profilesBefore(
    const Deps& d, const Args& a, const std::vector<std::string>& dirs,
    const std::string& version) {
  if (a.Force || std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
        auto v = extcheck::ReadVersion(dir);
        return !v || !v->found || v->version != version;
      })) {
    return profiles(d);
  }
  return std::nullopt;
}

// What this install may take of release: its turn in a staged release, whether the release
// failed here before, and the oldest browser loading each folder (read into seen when first
// needed).
update::Policy policyOf(const Deps& d, const std::string& dataDir, const feed::ExtRelease& release,
                        std::optional<std::vector<discover::ProfileRecord>>& seen) {
  update::Policy policy;
  policy.bad = state::IsBad(state::ReadInstalls(dataDir), release.Version);
  if (release.Rollout < 100) {
    auto id = state::InstallID(dataDir);
    policy.inRollout = id && update::InRollout(*id, release.Version, release.Rollout);
  }
  policy.browserVersion = [&d, &seen](const std::string& folder) {
    if (!seen) seen = profiles(d);
    return discover::OldestBrowser(*seen, settings::kExtensionID, folder, d.os());
  };
  return policy;
}

// After an update by hand: watches the browser take the new version up. A folder this run
// updated that had to be put back fails the run, and a second line says how it ended.
void watchAfter(const Deps& d, const std::string& dataDir, const std::string& mode,
                ui::Summary& s) {
  std::vector<ui::Restore> restores;
  s.Watched = watch(d, dataDir, mode, s.Outcomes, restores);
  const bool putBack = std::any_of(restores.begin(), restores.end(), [&](const ui::Restore& r) {
    return std::any_of(s.Outcomes.begin(), s.Outcomes.end(), [&](const update::Outcome& o) {
      return o.Result == "updated" && o.Dir == r.Dir;
    });
  });
  if (putBack) {
    s.Code = 4;
    log(dataDir, logLine(mode, s.Code, s.Latest, s.Outcomes, restores));
  }
  s.Restores.insert(s.Restores.end(), restores.begin(), restores.end());
}

// When the front end asks for it after the run: switches automatic updates the other way.
void offerAuto(const Deps& d, const std::vector<std::string>& dirs, const std::string& dataDir,
               bool onNow) {
  const bool want = !onNow;
  if (auto r = setAuto(d, want, dirs, dataDir); !r) {
    d.UI->Message(ui::T(d.Lang, "autoFailed", ui::ErrorText(d.Lang, r.error().text())));
  } else {
    d.UI->Message(autoMsg(d.Lang, want));
  }
}

}  // namespace

int Run(std::stop_token stop, const Args& a, const Deps& given) {
  const Deps d = withDefaults(given, a.Background);
  ui::UI& ui = *d.UI;
  CloseGuard close(ui);
  const std::string dataDir = dataDirOf(d);
  const std::string mode = a.Background ? "background" : "manual";
  if (!a.Auto.empty()) return switchAuto(d, a, dataDir);

  ui.Start();
  const Targets t = targetsOf(d, a, dataDir);
  auto lock = state::Lock(dataDir, d.world.now);
  if (!lock) {
    ui::Summary s;
    s.Code = base::is(lock.error(), Sentinel::locked) ? 7 : 4;
    log(dataDir, endLine(mode, s.Code, lock.error().text()));
    ui.Done(s);
    return s.Code;
  }
  LockGuard held(std::move(*lock));
  // Before anything else: folders a crash left half changed go back to their backups.
  for (const std::string& line : recover(dataDir))
    log(dataDir, recoverLine(mode, line));

  if (a.Rollback) {
    const ui::Summary s = rollback(d, t.dirs, dataDir);
    log(dataDir, rollbackLine(mode, s.Code, s.Restored));
    return finish(ui, held, s);
  }

  const bool onNow = autoEnabled(d);
  ui::Summary s = summaryOf(d, dataDir, mode, t, onNow);
  if (t.dirs.empty()) {
    s.Code = t.blocked ? 5 : 3;
    s.Blocked = t.blocked;
    log(dataDir, noFolderLine(mode, s.Code, t.blocked));
    selfUpdate(d, stop, dataDir, a);
    return finish(ui, held, s);
  }

  // A pair that fails its signature or date is fetched once more past the caches.
  auto release = feed::LoadExt(stop, *d.HTTP, [&](std::string_view releasedAt) {
    return state::CheckFresh(dataDir, "latest.json", releasedAt, d.world.now());
  });
  if (!release) {
    s.Code = codeOfErr(release.error());
    markMorvika(t.dirs, transaction::ResultOf(release.error()), onNow, d.world.now());
    markRestored(s.Restores);
    log(dataDir, feedFailedLine(mode, s.Code, release.error()));
    return finish(ui, held, s);
  }

  std::optional<std::vector<discover::ProfileRecord>> seen;
  update::Policy policy = policyOf(d, dataDir, *release, seen);
  policy.progress = d.download_progress;
  seen = profilesBefore(d, a, t.dirs, release->Version);
  s.Outcomes = update::UpdateAll(stop, *d.HTTP, d.world,
                                 {*release, t.dirs, dataDir, a.Force, onNow, std::move(policy)});
  s.Latest = release->Version;
  s.Code = codeOf(s.Outcomes);
  log(dataDir, logLine(mode, s.Code, s.Latest, s.Outcomes));
  recordInstalls(d, dataDir, s.Outcomes, seen ? *seen : std::vector<discover::ProfileRecord>{});
  if (!a.Background) watchAfter(d, dataDir, mode, s);
  markRestored(s.Restores);
  selfUpdate(d, stop, dataDir, a);
  held.release();

  if (ui.Done(s)) offerAuto(d, t.dirs, dataDir, onNow);
  return s.Code;
}

}  // namespace morvika::run
