#include <fmt/format.h>

#include "base/path.hpp"
#include "schedule/schedule.hpp"

namespace morvika::schedule {

namespace {

constexpr int kBootstrapAttempts = 3;
constexpr std::chrono::milliseconds kBootstrapPause{500};

}  // namespace

std::string Scheduler::plistPath() const {
  return base::join_for(world.os,
                        {world.home, "Library", "LaunchAgents", fmt::format("{}.plist", kLabel)});
}

std::string Scheduler::domain() const {
  return fmt::format("gui/{}", world.uid);
}

Result<void> Scheduler::macEnable(const std::string& exePath) const {
  const std::string path = plistPath();
  const std::string log = base::join_for(world.os, {dataDir(), "launchd.log"});
  MORVIKA_TRY(checkPath(world.os, exePath));
  MORVIKA_TRY(checkPath(world.os, log));
  MORVIKA_TRY(writeFile(path, RenderLaunchd(exePath, log)));

  // Unloads a job of the same label if one is loaded; failing here just means none was.
  (void)exec(std::string(kLaunchctl), {"bootout", fmt::format("{}/{}", domain(), kLabel)});

  Result<void> last;
  for (int attempt = 1; attempt <= kBootstrapAttempts; ++attempt) {
    last = exec(std::string(kLaunchctl), {"bootstrap", domain(), path});
    if (last) return {};
    sleep(attempt * kBootstrapPause);
  }
  // A property list launchd would not take must not make Enabled report true.
  (void)removeIfExists(path);
  return last;
}

Result<void> Scheduler::macDisable() const {
  (void)exec(std::string(kLaunchctl), {"bootout", fmt::format("{}/{}", domain(), kLabel)});
  return removeIfExists(plistPath());
}

}  // namespace morvika::schedule
