// The rollback run, and the status marking after a failed manifest load.
#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "extcheck/version.hpp"
#include "run/run.hpp"
#include "state/state.hpp"
#include "transaction/folder.hpp"
#include "transaction/journal.hpp"

namespace morvika::run {

namespace {

// After a restore the status file names the version now in the folder.
void restampStatus(const std::string& dir, const std::string& version) {
  if (auto st = state::ReadStatus(dir)) {
    st->ExtVersion = version;
    auto w = state::WriteStatus(dir, *st);
    (void)w;  // status files are best effort
  }
}

// Gives "" both when the folder's version cannot be read and when no version is found in it.
std::string versionIn(const std::string& dir) {
  auto v = extcheck::ReadVersion(dir);
  return v && v->found ? v->version : "";
}

}  // namespace

std::vector<std::string> recover(const std::string& dataDir) {
  std::vector<std::string> lines;
  for (const transaction::Unfinished& u : transaction::Records(dataDir)) {
    const std::string& dir = u.intent.Dir;
    if (u.err) {
      // A record that cannot be read is reported by its slot, because no folder is known for it;
      // nothing is settled.
      lines.push_back(recoverFailedText(u.intent.Slot, *u.err));
      continue;
    }
    // A record that cannot be settled stays as it is, and its folder's status file is left
    // unchanged.
    if (auto r = transaction::Settle(dataDir, u.intent); !r) {
      lines.push_back(recoverFailedText(dir, r.error()));
      continue;
    }
    restampStatus(dir, versionIn(dir));
    lines.push_back(recoveredText(dir, u.intent.Phase));
  }
  return lines;
}

ui::Summary rollback(const Deps& d, const std::vector<std::string>& dirs,
                     const std::string& dataDir) {
  ui::Summary s;
  s.Rollback = true;
  bool failed = false;
  const std::string goos = d.os();
  for (const auto& dir : dirs) {
    update::Outcome o;
    // Kept collects the files the rollback leaves in place.
    auto r = transaction::Rollback(dir, dataDir, goos, nullptr, &o.Kept);
    // A folder with no backup gets no outcome at all and is not counted, so it never affects the
    // code.
    if (!r && base::is(r.error(), Sentinel::no_backup)) continue;
    o.Dir = dir;
    if (!r) o.Err = r.error();
    // The version is read after the rollback, so From names the version now in place. For example,
    // a folder updated from 1.0.0 gets From "1.0.0".
    if (auto v = extcheck::ReadVersion(dir)) o.From = v->found ? v->version : "";
    if (!r) {
      failed = true;
      o.Unrestored = transaction::Pending(dataDir, transaction::RollbackSlot(dataDir, dir, goos));
    } else {
      s.Restored += 1;
      restampStatus(dir, o.From);
    }
    s.Outcomes.push_back(std::move(o));
  }
  // A failure gives 4 even when other folders were restored. With no failure, 3 when nothing was
  // restored (every folder lacked a backup), otherwise 0.
  s.Code = failed ? 4 : (s.Restored == 0 ? 3 : 0);
  return s;
}

void markMorvika(const std::vector<std::string>& dirs, const std::string& result, bool autoOn,
                 base::TimePoint now) {
  const std::string stamp = base::utc_millis(now);
  for (const auto& dir : dirs) {
    auto v = extcheck::ReadVersion(dir);
    if (!v || !v->found) continue;
    // The status starts from nothing, so earlier fields of the file are replaced rather than kept.
    state::Status st;
    st.Schema = 1;
    st.AutoUpdate = autoOn;
    st.LastCheckAt = stamp;
    st.LastResult = result;
    st.UpdaterVersion = std::string(settings::kVersion);
    st.ExtVersion = v->version;
    auto w = state::WriteStatus(dir, st);
    (void)w;  // status files are best effort
  }
}

}  // namespace morvika::run
