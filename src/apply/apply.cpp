// One update run over all extension folders: decide, stage once, back up, overwrite,
// restore on failure, and record the result in each folder's status file.
#include "apply/apply.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "apply/extract.hpp"
#include "apply/journal.hpp"
#include "build_settings.hpp"
#include "extcheck/extcheck.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::apply {

namespace {

// Runs the staging clean-up on every way out of the update run.
class CleanupGuard {
 public:
  std::function<void()> cleanup;
  ~CleanupGuard() {
    if (cleanup) cleanup();
  }
};

}  // namespace

Error stagingFailure(const Error& e) {
  const std::error_code c = e.code();
  bool full = c == std::errc::no_space_on_device;
#ifdef EDQUOT
  full = full || c == std::error_code(EDQUOT, std::generic_category());
#endif
  return full ? base::wrapw(Sentinel::write, e) : e;
}

std::optional<Error> classify(std::string_view goos, const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  for (Sentinel s : {Sentinel::write, Sentinel::permission, Sentinel::verify, Sentinel::network}) {
    if (base::is(*err, s)) return err;
  }
  if (goos == "darwin" && base::is_permission(*err)) {
    return base::wrapw(Sentinel::permission, *err);
  }
  return base::wrapw(Sentinel::write, *err);
}

std::string ResultOf(const std::optional<Error>& err) {
  if (!err) return "";
  if (base::is(*err, Sentinel::verify)) return "verify-failed";
  if (base::is(*err, Sentinel::network)) return "network-error";
  if (base::is(*err, Sentinel::permission)) return "needs-permission";
  return "write-failed";
}

std::optional<Error> applyOne(const std::string& root, const std::string& folder,
                              const std::string& dataDir, FS* writer, std::string_view goos,
                              FS* others, bool move, const Sums* release, const Removed* removed) {
  FS& w = others ? *others : OSFS();
  const std::string slot = BackupDir(dataDir, folder, goos);
  // A change of this folder that did not finish: its slot holds the last whole version, and
  // the folder must be put back from it before it may be backed up again.
  Intent intent;
  intent.Dir = folder;
  intent.Slot = slot;
  intent.Phase = "update";
  if (Pending(dataDir, slot)) {
    // The record says which folder and versions the change meant; one that cannot be read
    // is taken for this folder, whose path named the slot.
    Intent pending = intent;
    for (const Unfinished& u : Records(dataDir)) {
      if (u.intent.Slot == slot && !u.err) pending = u.intent;
    }
    if (auto s = Settle(dataDir, pending, &w); !s) {
      return classify(goos, base::wrap("되돌리지 못한 변경", s.error()));
    }
  }
  Sums taken;
  if (!release) {
    auto sums = SumsOf(root);
    if (!sums) return classify(goos, sums.error());
    taken = std::move(*sums);
    release = &taken;
  }
  if (auto v = ReadVersion(folder)) intent.From = v->version;
  if (auto v = ReadVersion(root)) intent.To = v->version;
  // What the last update here wrote, before this backup replaces its record.
  std::optional<SlotIndex> previous;
  if (auto index = ReadIndex(slot)) previous = std::move(*index);
  auto beyond = SortBeyond(folder, *release, previous, removed, intent.From);
  if (!beyond) return classify(goos, beyond.error());
  if (auto p = extcheck::CheckLeftovers(root, beyond->stay)) {
    return base::wrapw(Sentinel::verify, LeftoverRefusal(p->rule, p->subject));
  }
  if (auto b = Backup(folder, slot, &w, *release, beyond->known); !b) {
    return classify(goos, b.error());
  }
  auto id = sys::identity_of(folder);
  if (!id) return classify(goos, id.error());
  intent.Id = *id;
  if (auto b = Begin(dataDir, intent, w); !b) return classify(goos, b.error());
  auto written = Overwrite(root, folder, writer ? writer : &w, move, beyond->drop);
  if (written) {
    (void)Finish(dataDir, slot);  // a record left behind only costs the next run a restore
    return std::nullopt;
  }
  auto restored = Restore(slot, folder, &w);
  if (restored) {
    (void)Finish(dataDir, slot);
    return classify(goos, written.error());
  }
  // Neither failure's identity is kept: the folder is in an unknown state. The record stays,
  // so the next run puts the folder back before anything else.
  const Error both(
      fmt::format("{} (되돌리기도 실패: {})", written.error().text(), restored.error().text()));
  return classify(goos, both);
}

bool Unsettled(const std::string& dataDir, const std::string& folder, std::string_view goos) {
  return Pending(dataDir, BackupDir(dataDir, folder, goos));
}

std::vector<Outcome> UpdateAll(std::stop_token stop, net::Client& client,
                               const manifest::ExtRelease& release,
                               const std::vector<std::string>& folders, const std::string& dataDir,
                               bool force, FS* writer, std::function<base::TimePoint()> clock,
                               bool autoUpdate, std::string_view goos, const Policy& policy) {
  FS* w = writer ? writer : &OSFS();
  if (!clock) clock = [] { return base::Clock::now(); };
  const std::string os = goos.empty() ? "windows" : std::string(goos);

  std::vector<Outcome> outcomes;
  outcomes.reserve(folders.size());
  for (const std::string& folder : folders) {
    Outcome o;
    o.Dir = folder;
    o.To = release.Version;
    outcomes.push_back(std::move(o));
  }

  std::vector<std::size_t> toUpdate;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    Outcome& o = outcomes[i];
    auto v = ReadVersion(o.Dir);
    if (!v) {
      if (base::is_not_found(v.error())) {
        o.Action = Action::NotMorvika;
      } else {
        o.Action = Action::Update;
        o.Err = classify(os, v.error());
        o.Result = ResultOf(o.Err);
      }
      continue;
    }
    o.From = v->found ? v->version : "";
    o.Action = Decide(o.From, v->found, release.Version, force);
    switch (o.Action) {
      case Action::Update:
        toUpdate.push_back(i);
        break;
      case Action::UpToDate:
      case Action::Newer:
        o.Result = "up-to-date";
        break;
      case Action::NotMorvika:
        break;
    }
  }

  // A staged release whose turn has not come, or one that failed in the browser here, is
  // not even downloaded; --force takes it all the same.
  const char* hold = !force && policy.bad ? "bad" : !force && !policy.inRollout ? "rollout" : "";
  if (*hold) {
    for (std::size_t i : toUpdate) {
      outcomes[i].Held = hold;
      outcomes[i].Result = "update-held";
    }
    toUpdate.clear();
  }

  CleanupGuard guard;
  if (!toUpdate.empty()) {
    std::vector<Source> sources;
    for (std::size_t i : toUpdate)
      sources.push_back({outcomes[i].Dir, outcomes[i].From});
    extcheck::Facts facts;
    Removed removed;
    auto root = fetch(stop, client, release, dataDir, guard.cleanup, sources, &facts, &removed);
    removed.retired = release.Retired;
    // A folder loaded by a browser older than the release's minimum stays as it is: that
    // browser would refuse the new version.
    if (root && !facts.minimumChrome.empty() && policy.browserVersion) {
      std::erase_if(toUpdate, [&](std::size_t i) {
        Outcome& o = outcomes[i];
        const std::string have = policy.browserVersion(o.Dir);
        if (have.empty() || CompareVersions(have, facts.minimumChrome) >= 0) return false;
        o.Held = "browser";
        o.Browser = have;
        o.Needs = facts.minimumChrome;
        o.Result = "update-held";
        return true;
      });
    }
    // What the update writes, taken once for every folder's backup.
    Result<Sums> sums = Sums{};
    if (root) sums = SumsOf(*root);
    for (std::size_t i : toUpdate) {
      Outcome& o = outcomes[i];
      if (!root) {
        o.Err = stagingFailure(root.error());
      } else if (!sums) {
        o.Err = classify(os, sums.error());
      } else {
        // The staged copy is needed no more after the last folder, which takes its files.
        o.Err =
            applyOne(*root, o.Dir, dataDir, w, os, nullptr, i == toUpdate.back(), &*sums, &removed);
        o.Unrestored = o.Err && Unsettled(dataDir, o.Dir, os);
      }
      o.Result = o.Err ? ResultOf(o.Err) : "updated";
    }
  }

  const std::string stamp = base::utc_millis(clock());
  for (const Outcome& o : outcomes) {
    if (o.Result.empty()) continue;
    state::Status st;
    st.Schema = 1;
    st.AutoUpdate = autoUpdate;
    st.LastCheckAt = stamp;
    st.LastResult = o.Result;
    st.UpdaterVersion = std::string(settings::kVersion);
    st.ExtVersion = o.Result == "updated" ? o.To : o.From;
    (void)state::WriteStatus(o.Dir, st);  // best effort: the outcome stands either way
  }
  return outcomes;
}

}  // namespace morvika::apply
