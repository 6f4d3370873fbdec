// After an update: whether the browser ran the new version, and putting the folder back when
// it did not. Only the browser's profile files tell, and they are only read.
#include <algorithm>

#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "discover/loads.hpp"
#include "extcheck/version.hpp"
#include "run/run.hpp"
#include "state/state.hpp"

namespace morvika::run {

namespace {

// Whether some profile has run the extension's worker from folder: a browser that never did
// (or a profile only naming the folder) has nothing to show within the watch.
bool runSomewhere(const std::vector<discover::ProfileRecord>& profiles, const std::string& folder,
                  std::string_view goos) {
  for (const auto& p : profiles) {
    for (const auto& e : p.Entries) {
      if (e.ID == settings::kExtensionID && e.Registered &&
          discover::Key(e.Dir, goos) == discover::Key(folder, goos))
        return true;
    }
  }
  return false;
}

// Whether a profile showing no worker for an install made at `made` may be believed: the
// install is old enough, or the clock was set back since and its age is unknown.
bool settled(base::TimePoint made, base::TimePoint now) {
  return now < made || now - made >= kWorkerSettle;
}

// The browser writes a failure in steps: while a reloaded extension's new worker starts, or
// while a reload passes through its own disable reasons, its records show what a refusal or
// a failed worker shows, for seconds. Either is believed only once the install has settled.
bool waitsToSettle(discover::Verdict v) {
  return v == discover::Verdict::WorkerFailed || v == discover::Verdict::Refused;
}

// The verdict on install by what the profiles in seen changed since it was made; a record
// that kept nothing of the profiles (an older program wrote it) is judged by all they show.
discover::Verdict judge(const std::vector<discover::ProfileRecord>& seen,
                        const state::Installed& install, std::string_view goos) {
  if (!install.HasBefore) {
    return discover::Judge(seen, settings::kExtensionID, install.Dir, install.To, goos);
  }
  std::vector<discover::Fingerprint> before;
  for (const state::ProfileEntry& p : install.Before)
    before.push_back({p.Profile, p.Entry});
  return discover::Judge(seen, settings::kExtensionID, install.Dir, install.To, goos, &before);
}

}  // namespace

std::vector<discover::ProfileRecord> profiles(const Deps& d) {
  return discover::ReadProfiles(discover::Roots(d.world.os, d.world.home, d.world.getenv),
                                d.world.os);
}

std::vector<ui::Restore> heal(const Deps& d, const std::string& dataDir, const std::string& mode,
                              const std::vector<discover::ProfileRecord>& seen) {
  std::vector<ui::Restore> restores;
  state::Installs installs = state::ReadInstalls(dataDir);
  if (installs.Pending.empty()) return restores;
  const std::string goos = d.os();
  std::vector<state::Installed> keep;
  bool changed = false;
  for (const state::Installed& i : installs.Pending) {
    const discover::Verdict v = judge(seen, i, goos);
    const auto made = base::parse_rfc3339(i.At);  // a record without a time is judged now
    if (v == discover::Verdict::Pending ||
        (waitsToSettle(v) && made && !settled(*made, d.world.now()))) {
      keep.push_back(i);
      continue;
    }
    changed = true;
    if (v == discover::Verdict::Running) continue;
    // Only the version this program wrote is put back; a folder changed since is left alone.
    auto now = extcheck::ReadVersion(i.Dir);
    if (!now || !now->found || now->version != i.To) continue;
    const ui::Summary back = rollback(d, {i.Dir}, dataDir);
    if (back.Restored != 1) {
      log(dataDir, restoreFailedLine(mode, i.Dir, i.To, discover::String(v),
                                     back.Outcomes.empty() || !back.Outcomes[0].Err
                                         ? "백업 없음"
                                         : back.Outcomes[0].Err->text()));
      keep.push_back(i);
      continue;
    }
    if (!state::IsBad(installs, i.To)) installs.Bad.push_back(i.To);
    const std::string restored = back.Outcomes[0].From;
    log(dataDir, restoredLine(mode, i.Dir, i.To, discover::String(v), restored));
    restores.push_back({i.Dir, i.To, restored, std::string(discover::String(v))});
  }
  if (changed) {
    installs.Pending = std::move(keep);
    (void)state::WriteInstalls(dataDir, installs);  // at worst the next run looks again
  }
  return restores;
}

void markRestored(const std::vector<ui::Restore>& restores) {
  for (const ui::Restore& r : restores) {
    if (auto st = state::ReadStatus(r.Dir)) {
      st->LastResult = "restored";
      st->ExtVersion = r.Back;
      (void)state::WriteStatus(r.Dir, *st);  // status files are best effort
    }
  }
}

void recordInstalls(const Deps& d, const std::string& dataDir,
                    const std::vector<update::Outcome>& outcomes,
                    const std::vector<discover::ProfileRecord>& before) {
  state::Installs installs = state::ReadInstalls(dataDir);
  const std::string goos = d.os();
  const std::string stamp = base::utc_millis(d.world.now());
  bool any = false;
  for (const update::Outcome& o : outcomes) {
    if (o.Result != "updated") continue;
    std::erase_if(installs.Pending, [&](const state::Installed& i) {
      return discover::Key(i.Dir, goos) == discover::Key(o.Dir, goos);
    });
    state::Installed made{o.Dir, o.From, o.To, stamp, true, {}};
    for (discover::Fingerprint& f : discover::Fingerprints(before, o.Dir, goos))
      made.Before.push_back({std::move(f.Profile), std::move(f.Entry)});
    installs.Pending.push_back(std::move(made));
    any = true;
  }
  if (any) (void)state::WriteInstalls(dataDir, installs);  // only the check after is lost
}

std::string watch(const Deps& d, const std::string& dataDir, const std::string& mode,
                  const std::vector<update::Outcome>& outcomes,
                  std::vector<ui::Restore>& restores) {
  const std::string goos = d.os();
  const auto isUpdated = [](const update::Outcome& o) { return o.Result == "updated"; };
  // Nothing updated, nothing to watch: the profiles are not even read.
  if (std::none_of(outcomes.begin(), outcomes.end(), isUpdated)) return "";
  std::vector<const update::Outcome*> updated;
  auto seen = profiles(d);
  for (const update::Outcome& o : outcomes) {
    if (isUpdated(o) && runSomewhere(seen, o.Dir, goos)) updated.push_back(&o);
  }
  if (updated.empty()) return "";
  // Each folder is judged against what its profiles showed before the install, as heal
  // judges it; a folder whose record could not be kept is judged by all they show.
  const state::Installs installs = state::ReadInstalls(dataDir);
  const auto verdict = [&](const update::Outcome& o) {
    for (const state::Installed& i : installs.Pending) {
      if (discover::Key(i.Dir, goos) == discover::Key(o.Dir, goos)) return judge(seen, i, goos);
    }
    return discover::Judge(seen, settings::kExtensionID, o.Dir, o.To, goos);
  };
  // The installs were recorded just before; the clock may stand still (or jump), so the
  // seconds slept bound the watch too.
  const base::TimePoint began = d.world.now();
  const int longest = kWatchSeconds + static_cast<int>(kWorkerSettle.count());
  // What the person is told to expect at most: the watch ends after kWatchSeconds, or once
  // a failure not yet believed has settled.
  const int atMost = std::max(kWatchSeconds, static_cast<int>(kWorkerSettle.count()));
  bool anyRunning = false;
  for (int second = 0; second <= longest; ++second) {
    if (second > 0) {
      d.world.sleep(std::chrono::seconds(1));
      seen = profiles(d);
    }
    bool allRunning = true;
    bool failed = false;
    bool unsure = false;  // a failure not yet believed
    anyRunning = false;
    for (const update::Outcome* o : updated) {
      const auto v = verdict(*o);
      allRunning = allRunning && v == discover::Verdict::Running;
      anyRunning = anyRunning || v == discover::Verdict::Running;
      if (waitsToSettle(v) && !settled(began, d.world.now())) {
        unsure = true;
      } else {
        failed = failed || (v != discover::Verdict::Running && v != discover::Verdict::Pending);
      }
    }
    if (failed) {
      restores = heal(d, dataDir, mode, seen);
      return "";
    }
    if (allRunning || (second >= kWatchSeconds && !unsure)) break;
    if (d.UI) d.UI->Watching(updated.front()->To, std::max(1, atMost - second));
  }
  // Settles the records of the folders seen running; a profile whose browser is not open
  // shows nothing yet, and the next run looks again.
  restores = heal(d, dataDir, mode, seen);
  return anyRunning ? "running" : "unknown";
}

}  // namespace morvika::run
