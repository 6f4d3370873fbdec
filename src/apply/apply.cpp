// One update run over all extension folders: decide, stage once, back up, overwrite,
// restore on failure, and record the result in each folder's status file.
#include "apply/apply.hpp"

#include <fmt/format.h>

#include "apply/extract.hpp"
#include "build_settings.hpp"
#include "state/state.hpp"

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
                              const std::string& dataDir, FS* writer, std::string_view goos) {
  const std::string slot = BackupDir(dataDir, folder);
  if (auto b = Backup(folder, slot); !b) return classify(goos, b.error());
  auto written = Overwrite(root, folder, writer);
  if (written) return std::nullopt;
  auto restored = Restore(slot, folder);
  if (restored) return classify(goos, written.error());
  // Neither failure's identity is kept: the folder is in an unknown state.
  const Error both(
      fmt::format("{} (되돌리기도 실패: {})", written.error().text(), restored.error().text()));
  return classify(goos, both);
}

std::vector<Outcome> UpdateAll(std::stop_token stop, base::http::Client& client,
                               const manifest::ExtRelease& release,
                               const std::vector<std::string>& folders, const std::string& dataDir,
                               bool force, FS* writer, std::function<base::TimePoint()> clock,
                               bool autoUpdate, std::string_view goos) {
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

  CleanupGuard guard;
  if (!toUpdate.empty()) {
    auto root = fetch(stop, client, release, dataDir, guard.cleanup);
    for (std::size_t i : toUpdate) {
      Outcome& o = outcomes[i];
      if (!root) {
        o.Err = root.error();
      } else {
        o.Err = applyOne(*root, o.Dir, dataDir, w, os);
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
