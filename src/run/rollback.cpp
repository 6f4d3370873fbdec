// The rollback run, and the status marking after a failed manifest load.
#include "apply/copy.hpp"
#include "apply/version.hpp"
#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "run/run.hpp"
#include "state/state.hpp"

namespace morvika::run {

ui::Summary Deps::rollback(const std::vector<std::string>& dirs, const std::string& dataDir) const {
  ui::Summary s;
  s.Rollback = true;
  bool failed = false;
  for (const auto& dir : dirs) {
    auto r = apply::Rollback(dir, dataDir);
    if (!r && base::is(r.error(), Sentinel::no_backup)) continue;
    apply::Outcome o;
    o.Dir = dir;
    if (!r) o.Err = r.error();
    if (auto v = apply::ReadVersion(dir)) o.From = v->found ? v->version : "";
    if (!r) {
      failed = true;
    } else {
      s.Restored += 1;
      if (auto st = state::ReadStatus(dir)) {
        st->ExtVersion = o.From;
        auto w = state::WriteStatus(dir, *st);
        (void)w;  // status files are best effort
      }
    }
    s.Outcomes.push_back(std::move(o));
  }
  s.Code = failed ? 4 : (s.Restored == 0 ? 3 : 0);
  return s;
}

void Deps::markMorvika(const std::vector<std::string>& dirs, const std::string& result, bool autoOn,
                       base::TimePoint now) const {
  const std::string stamp = base::utc_millis(now);
  for (const auto& dir : dirs) {
    auto v = apply::ReadVersion(dir);
    if (!v || !v->found) continue;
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
