#include "run/run.hpp"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "extcheck/version.hpp"
#include "feed/release.hpp"
#include "feed/signed.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"
#include "transaction/change.hpp"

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

void log(const std::string& dataDir, const std::string& line) {
  auto r = state::AppendLog(dataDir, line);
  (void)r;  // the log is best effort
}

}  // namespace

void Deps::fill() {
  if (!HTTP) HTTP = feed::NewClient();
  if (!UI) UI = std::make_shared<ui::Silent>();
  if (Lang.empty()) Lang = "en";
  if (!Now) Now = [] { return base::Clock::now(); };
  if (!Getenv) Getenv = sys::process_getenv;
  if (!Sleep) Sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  if (!Jitter) {
    Jitter = [] {
      static std::mt19937_64 gen{std::random_device{}()};
      std::uniform_int_distribution<Duration::rep> dist(
          0, std::chrono::duration_cast<Duration>(std::chrono::minutes(30)).count() - 1);
      return Duration(dist(gen));
    };
  }
  if (!Getwd) Getwd = sys::current_dir;
  if (!OpenSettings) {
    OpenSettings = [goos = GOOS] {
      if (goos != "darwin") return;
      auto r = sys::start_process("/usr/bin/open", {std::string(kPrivacySettings)});
      (void)r;  // nothing to do when the settings cannot be opened
    };
  }
}

bool Deps::autoEnabled() const {
  return Schedule && Schedule->Enabled();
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

std::string logLine(std::string_view mode, int code, std::string_view latest,
                    const std::vector<update::Outcome>& outcomes,
                    const std::vector<ui::Restore>& restores) {
  std::string line = fmt::format("{} code={} latest={}", mode, code, latest);
  for (const auto& o : outcomes) {
    line += fmt::format(" | {}: {}", o.Dir, update::String(o.Action));
    if (o.Held == "browser") {
      line += fmt::format(" 보류(browser {} < {})", o.Browser, o.Needs);
    } else if (!o.Held.empty()) {
      line += fmt::format(" 보류({})", o.Held);
    } else if (o.Action == update::Action::Update && !o.Err) {
      line += fmt::format(" {}→{}", o.From, o.To);
      for (const ui::Restore& r : restores) {
        if (r.Dir == o.Dir) line += fmt::format(" restored→{} ({})", r.Back, r.Why);
      }
    }
    if (o.Err) line += " 실패 " + o.Err->text();
  }
  return line;
}

std::string autoMsg(const ui::Lang& lang, bool on) {
  return ui::T(lang, on ? "autoOn" : "autoOff");
}

int Run(std::stop_token stop, const Args& a, const Deps& given) {
  Deps d = given;
  d.fill();
  if (a.Background) d.UI = std::make_shared<ui::Silent>();
  ui::UI& ui = *d.UI;
  CloseGuard close(ui);

  std::string dataDir = state::DataDir(d.GOOS, d.Home, d.Getenv);
  if (std::string abs = d.absolute(dataDir); !abs.empty()) dataDir = std::move(abs);
  const std::string mode = a.Background ? "background" : "manual";

  if (!a.Auto.empty()) {
    const found f = d.find(a, dataDir);
    const bool on = a.Auto == "on";
    if (auto r = d.setAuto(on, f.dirs, dataDir); !r) {
      ui.Message(ui::T(d.Lang, "autoFailed", r.error().text()));
      return 4;
    }
    ui.Message(autoMsg(d.Lang, on));
    return 0;
  }

  ui.Start();
  found f = d.find(a, dataDir);
  if (a.Background) d.maybeJitter(f.dirs);
  if (!a.Background && !a.Rollback && f.dirs.empty()) {
    if (f.folderBlocked) f = d.waitFolder(a, dataDir, ui);
    if (f.dirs.empty() && f.blocked()) f = d.askBlocked(a, dataDir, ui, f);
  }
  const bool blocked = f.dirs.empty() && f.blocked();
  std::vector<std::string> dirs = f.dirs;
  bool pickTried = false;
  if (dirs.empty() && !a.Background && !a.Rollback) {
    pickTried = true;
    if (std::string p = d.pick(ui); !p.empty()) dirs = {p};
  }
  d.remember(dataDir, dirs);

  auto lock = state::Lock(dataDir, d.Now);
  if (!lock) {
    const int code = base::is(lock.error(), Sentinel::locked) ? 7 : 4;
    log(dataDir, fmt::format("{} code={} {}", mode, code, lock.error().text()));
    ui::Summary s;
    s.Code = code;
    ui.Done(s);
    return code;
  }
  LockGuard held(std::move(*lock));
  // Before anything else: folders a crash left half changed go back to their backups.
  for (const std::string& line : d.recover(dataDir))
    log(dataDir, mode + " " + line);

  if (a.Rollback) {
    ui::Summary s = d.rollback(dirs, dataDir);
    log(dataDir, fmt::format("{} rollback code={} restored={}", mode, s.Code, s.Restored));
    held.release();
    ui.Done(s);
    return s.Code;
  }

  const bool onNow = d.autoEnabled();
  ui::Summary s;
  // A new version the browser refused or could not start goes back before anything else.
  if (!state::ReadInstalls(dataDir).Pending.empty()) {
    s.Restores = d.heal(dataDir, mode, d.profiles());
    d.markRestored(s.Restores);
  }
  s.CanAuto = d.Schedule && d.Self;
  s.AutoEnabled = onNow;
  s.PickTried = pickTried;
  s.FirstRun = onNow ? false : (!d.Self || !d.Self->Installed());

  if (dirs.empty()) {
    std::string reason = "확장 폴더 없음";
    s.Code = 3;
    if (blocked) {
      s.Code = 5;
      s.Blocked = true;
      reason = "확장 폴더를 읽을 권한 없음(맥 허용 전)";
    }
    log(dataDir, fmt::format("{} code={} {}", mode, s.Code, reason));
    d.selfUpdate(stop, dataDir, a);
    held.release();
    ui.Done(s);
    return s.Code;
  }

  // A pair that fails its signature or date is fetched once more past the caches.
  auto release = feed::LoadExt(stop, *d.HTTP, [&](std::string_view releasedAt) {
    return state::CheckFresh(dataDir, "latest.json", releasedAt, d.Now());
  });
  if (!release) {
    s.Code = codeOfErr(release.error());
    d.markMorvika(dirs, transaction::ResultOf(release.error()), onNow, d.Now());
    d.markRestored(s.Restores);
    log(dataDir, fmt::format("{} code={} latest.json: {}", mode, s.Code, release.error().text()));
    held.release();
    ui.Done(s);
    return s.Code;
  }

  update::Policy policy;
  policy.bad = state::IsBad(state::ReadInstalls(dataDir), release->Version);
  if (release->Rollout < 100) {
    auto id = state::InstallID(dataDir);
    policy.inRollout = id && update::InRollout(*id, release->Version, release->Rollout);
  }
  // What the profiles show before any folder changes: after the update only what changed
  // since counts against the release. Not read when every folder already holds the release.
  std::optional<std::vector<discover::ProfileRecord>> seen;
  if (a.Force || std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
        auto v = extcheck::ReadVersion(dir);
        return !v || !v->found || v->version != release->Version;
      })) {
    seen = d.profiles();
  }
  policy.progress = d.download_progress;
  policy.browserVersion = [&](const std::string& folder) {
    if (!seen) seen = d.profiles();
    return discover::OldestBrowser(*seen, settings::kExtensionID, folder, d.os());
  };
  s.Outcomes = update::UpdateAll(stop, *d.HTTP, *release, dirs, dataDir, a.Force, nullptr, d.Now,
                                 onNow, d.GOOS, policy);
  s.Latest = release->Version;
  s.Code = codeOf(s.Outcomes);
  log(dataDir, logLine(mode, s.Code, s.Latest, s.Outcomes));
  d.recordInstalls(dataDir, s.Outcomes, seen ? *seen : std::vector<discover::ProfileRecord>{});
  if (!a.Background) {
    std::vector<ui::Restore> restores;
    s.Watched = d.watch(dataDir, mode, s.Outcomes, restores);
    const bool putBack = std::any_of(restores.begin(), restores.end(), [&](const ui::Restore& r) {
      return std::any_of(s.Outcomes.begin(), s.Outcomes.end(), [&](const update::Outcome& o) {
        return o.Result == "updated" && o.Dir == r.Dir;
      });
    });
    if (putBack) {
      // This run's update did not hold: the run failed, and its line says how it ended.
      s.Code = 4;
      log(dataDir, logLine(mode, s.Code, s.Latest, s.Outcomes, restores));
    }
    s.Restores.insert(s.Restores.end(), restores.begin(), restores.end());
  }
  d.markRestored(s.Restores);
  d.selfUpdate(stop, dataDir, a);
  held.release();

  if (ui.Done(s)) {
    const bool want = !onNow;
    if (auto r = d.setAuto(want, dirs, dataDir); !r) {
      ui.Message(ui::T(d.Lang, "autoFailed", r.error().text()));
    } else {
      ui.Message(autoMsg(d.Lang, want));
    }
  }
  return s.Code;
}

}  // namespace morvika::run
