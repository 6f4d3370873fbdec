// One update run over all extension folders: decide, stage once, back up, overwrite,
// restore on failure, and record the result in each folder's status file.
#include "update/update.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "build_settings.hpp"
#include "extcheck/extcheck.hpp"
#include "feed/signed.hpp"
#include "stage/stage.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"
#include "transaction/change.hpp"
#include "transaction/journal.hpp"

namespace morvika::update {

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

std::vector<Outcome> UpdateAll(std::stop_token stop, net::Client& client, const sys::World& world,
                               const Request& request, sys::Files* writer) {
  const feed::ExtRelease& release = request.release;
  const std::vector<std::string>& folders = request.folders;
  const std::string& dataDir = request.data_dir;
  const bool force = request.force;
  const Policy& policy = request.policy;
  sys::Files* w = writer ? writer : &sys::os_files();
  const auto clock = world.now ? world.now : sys::Now([] { return base::Clock::now(); });
  const std::string os = world.os.empty() ? "windows" : world.os;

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
    auto v = extcheck::ReadVersion(o.Dir);
    if (!v) {
      if (base::is_not_found(v.error())) {
        o.Action = Action::NotMorvika;
      } else {
        o.Action = Action::Update;
        o.Err = transaction::classify(os, v.error());
        o.Result = transaction::ResultOf(o.Err);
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
    std::vector<stage::Source> sources;
    for (std::size_t i : toUpdate)
      sources.push_back({outcomes[i].Dir, outcomes[i].From});
    const net::Transfer transfer{client, feed::allowed_url, policy.progress};
    stage::Staged staged;
    // The way the release comes goes to the run's log as soon as it is known.
    auto root =
        stage::fetch(stop, transfer, release, dataDir, guard.cleanup, staged, sources,
                     [&](const stage::Staged& s) { (void)state::AppendLog(dataDir, s.note); });
    const extcheck::Facts& facts = staged.facts;
    transaction::Removed& removed = staged.removed;
    removed.retired = release.Retired;
    // A folder loaded by a browser older than the release's minimum stays as it is: that
    // browser would refuse the new version.
    if (root && !facts.minimumChrome.empty() && policy.browserVersion) {
      std::erase_if(toUpdate, [&](std::size_t i) {
        Outcome& o = outcomes[i];
        const std::string have = policy.browserVersion(o.Dir);
        if (have.empty() || extcheck::CompareVersions(have, facts.minimumChrome) >= 0) return false;
        o.Held = "browser";
        o.Browser = have;
        o.Needs = facts.minimumChrome;
        o.Result = "update-held";
        return true;
      });
    }
    // What the update writes, taken once for every folder's backup.
    Result<transaction::Sums> sums = transaction::Sums{};
    if (root) sums = transaction::SumsOf(*root);
    for (std::size_t i : toUpdate) {
      Outcome& o = outcomes[i];
      if (!root) {
        o.Err = stagingFailure(root.error());
      } else if (!sums) {
        o.Err = transaction::classify(os, sums.error());
      } else {
        // The staged copy is needed no more after the last folder, which takes its files.
        o.Err = transaction::applyOne(*root, o.Dir, dataDir, w, os, nullptr, i == toUpdate.back(),
                                      &*sums, &removed);
        o.Unrestored = o.Err && transaction::Unsettled(dataDir, o.Dir, os);
      }
      o.Result = o.Err ? transaction::ResultOf(o.Err) : "updated";
    }
  }

  const std::string stamp = base::utc_millis(clock());
  for (const Outcome& o : outcomes) {
    if (o.Result.empty()) continue;
    state::Status st;
    st.Schema = 1;
    st.AutoUpdate = request.auto_update;
    st.LastCheckAt = stamp;
    st.LastResult = o.Result;
    st.UpdaterVersion = std::string(settings::kVersion);
    st.ExtVersion = o.Result == "updated" ? o.To : o.From;
    (void)state::WriteStatus(o.Dir, st);  // best effort: the outcome stands either way
  }
  return outcomes;
}

}  // namespace morvika::update
