/*
 * Installs the updater as a systemd user service and timer: it renders both units, writes them
 * into the user unit folder, then reloads the manager and enables the timer through systemctl. If
 * either command fails, both unit files are removed again. Disabling stops the timer, removes the
 * files and reloads, and only the removal decides the result.
 */
#include "base/path.hpp"
#include "schedule/schedule.hpp"

namespace morvika::schedule {

std::string Scheduler::unitDir() const {
  std::string config = getenv("XDG_CONFIG_HOME");
  // An empty or unset XDG_CONFIG_HOME falls back to the .config folder under home.
  if (config.empty()) config = base::join_for(world.os, {world.home, ".config"});
  return base::join_for(world.os, {config, "systemd", "user"});
}

Result<void> Scheduler::linuxEnable(const std::string& exePath) const {
  MORVIKA_TRY(checkPath(world.os, exePath));
  const auto [service, timer] = RenderSystemd(exePath);
  const std::string dir = unitDir();
  MORVIKA_TRY(writeFile(base::join_for(world.os, {dir, kServiceUnit}), service));
  MORVIKA_TRY(writeFile(base::join_for(world.os, {dir, kTimerUnit}), timer));

  if (auto r = exec("systemctl", {"--user", "daemon-reload"}); !r) {
    (void)removeUnits();
    return r;
  }
  if (auto r = exec("systemctl", {"--user", "enable", "--now", std::string(kTimerUnit)}); !r) {
    (void)removeUnits();
    return r;
  }
  return {};
}

Result<void> Scheduler::linuxDisable() const {
  // Stopping fails when nothing is loaded; only removing the files decides the result.
  (void)exec("systemctl", {"--user", "disable", "--now", std::string(kTimerUnit)});
  auto result = removeUnits();
  (void)exec("systemctl", {"--user", "daemon-reload"});
  return result;
}

Result<void> Scheduler::removeUnits() const {
  const std::string dir = unitDir();
  // The timer is removed first; if that fails, the service file is left in place.
  MORVIKA_TRY(removeIfExists(base::join_for(world.os, {dir, kTimerUnit})));
  return removeIfExists(base::join_for(world.os, {dir, kServiceUnit}));
}

}  // namespace morvika::schedule
