#include "base/path.hpp"
#include "platform/platform.hpp"
#include "schedule/schedule.hpp"

namespace morvika::schedule {

std::string Scheduler::schtasks() const {
  // On Windows the system folder itself: the command is never taken from a folder that a
  // changed environment or another account could point elsewhere.
  if (const std::string system = platform::system_dir(); !system.empty())
    return base::join_for(world.os, {system, "schtasks.exe"});
  std::string root = getenv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return base::join_for(world.os, {root, "System32", "schtasks.exe"});
}

Result<void> Scheduler::winEnable(const std::string& exePath) const {
  MORVIKA_TRY(checkPath(world.os, exePath));
  const std::string path = base::join_for(world.os, {dataDir(), "task.xml"});
  MORVIKA_TRY(writeFile(path, utf16LE(RenderWindowsTask(exePath, world.user, now()))));
  // "/F" replaces a task of the same name, so enabling twice leaves one task.
  auto created = exec(schtasks(), {"/Create", "/F", "/TN", std::string(kTaskName), "/XML", path});
  // The definition is only needed while the create command reads it.
  (void)removeIfExists(path);
  return created;
}

Result<void> Scheduler::winDisable() const {
  if (!Enabled()) return {};
  return exec(schtasks(), {"/Delete", "/F", "/TN", std::string(kTaskName)});
}

}  // namespace morvika::schedule
