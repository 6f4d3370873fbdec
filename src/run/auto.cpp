// Switching automatic updates, the random delay of background runs, and the self-update hook.
#include "build_settings.hpp"
#include "extcheck/version.hpp"
#include "run/run.hpp"
#include "state/state.hpp"

namespace morvika::run {

namespace {

constexpr auto kRecentCheck = std::chrono::hours(12);

}  // namespace

Result<void> setAuto(const Deps& d, bool on, const std::vector<std::string>& dirs,
                     const std::string& dataDir) {
  if (!d.Schedule || !d.Self) return base::fail(Error("이 판은 자동 업데이트를 지원하지 않습니다"));
  if (on) {
    const std::string path = MORVIKA_TRY(d.Self->Install());
    MORVIKA_TRY(d.Schedule->Enable(path));
  } else {
    MORVIKA_TRY(d.Schedule->Disable());
    MORVIKA_TRY(d.Self->Uninstall());
  }
  remember(d, dataDir, dirs);
  for (const auto& dir : dirs) {
    auto v = extcheck::ReadVersion(dir);
    if (!v || !v->found) continue;
    state::Status st;
    if (auto old = state::ReadStatus(dir)) {
      st = *old;
    } else {
      st.Schema = 1;
      st.UpdaterVersion = std::string(settings::kVersion);
      st.ExtVersion = v->version;
    }
    st.AutoUpdate = on;
    auto r = state::WriteStatus(dir, st);
    (void)r;  // status files are best effort
  }
  log(dataDir, autoLine(on));
  return {};
}

void maybeJitter(const Deps& d, const std::vector<std::string>& dirs) {
  if (d.world.os == "linux") return;  // the systemd timer adds its own random delay
  std::optional<base::TimePoint> newest;
  for (const auto& dir : dirs) {
    auto st = state::ReadStatus(dir);
    if (!st) continue;
    auto t = base::parse_rfc3339(st->LastCheckAt);
    if (t && (!newest || *t > *newest)) newest = t;
  }
  if (!newest) return;
  // Compared without subtracting the recorded time, which may lie centuries away.
  if (*newest < d.world.now() - kRecentCheck) return;
  d.world.sleep(d.Jitter());
}

void selfUpdate(const Deps& d, std::stop_token stop, const std::string& dataDir, const Args& a) {
  if (!a.Background) return;
  if (!d.Self || !d.Self->Installed()) return;
  auto updated = d.Self->Update(stop);
  if (!updated) {
    log(dataDir, selfUpdateFailedLine(updated.error()));
  } else if (*updated) {
    log(dataDir, selfUpdatedLine());
  }
}

}  // namespace morvika::run
