// Switching automatic updates, the random delay of background runs, and the self-update hook.
#include <fmt/format.h>

#include "build_settings.hpp"
#include "extcheck/version.hpp"
#include "run/run.hpp"
#include "state/state.hpp"

namespace morvika::run {

namespace {

constexpr auto kRecentCheck = std::chrono::hours(12);

void log(const std::string& dataDir, const std::string& line) {
  auto r = state::AppendLog(dataDir, line);
  (void)r;  // the log is best effort
}

}  // namespace

Result<void> Deps::setAuto(bool on, const std::vector<std::string>& dirs,
                           const std::string& dataDir) const {
  if (!Schedule || !Self) return base::fail(Error("이 판은 자동 업데이트를 지원하지 않습니다"));
  if (on) {
    const std::string path = MORVIKA_TRY(Self->Install());
    MORVIKA_TRY(Schedule->Enable(path));
  } else {
    MORVIKA_TRY(Schedule->Disable());
    MORVIKA_TRY(Self->Uninstall());
  }
  remember(dataDir, dirs);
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
  log(dataDir, fmt::format("자동 업데이트 {}", on ? "켬" : "끔"));
  return {};
}

void Deps::maybeJitter(const std::vector<std::string>& dirs) const {
  if (GOOS == "linux") return;  // the systemd timer adds its own random delay
  std::optional<base::TimePoint> newest;
  for (const auto& dir : dirs) {
    auto st = state::ReadStatus(dir);
    if (!st) continue;
    auto t = base::parse_rfc3339(st->LastCheckAt);
    if (t && (!newest || *t > *newest)) newest = t;
  }
  if (!newest) return;
  // Compared without subtracting the recorded time, which may lie centuries away.
  if (*newest < Now() - kRecentCheck) return;
  Sleep(Jitter());
}

void Deps::selfUpdate(std::stop_token stop, const std::string& dataDir, const Args& a) const {
  if (!a.Background) return;
  if (!Self || !Self->Installed()) return;
  auto updated = Self->Update(stop);
  if (!updated) {
    log(dataDir, "업데이터 자기 업데이트 실패: " + updated.error().text());
  } else if (*updated) {
    log(dataDir, "업데이터 자기 업데이트 완료");
  }
}

}  // namespace morvika::run
