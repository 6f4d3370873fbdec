#include "base/path.hpp"
#include "state/state.hpp"

namespace morvika::state {

std::string DataDir(std::string_view goos, std::string_view home, const sys::Getenv& getenv) {
  if (goos == "darwin") {
    return base::join_for(goos, {home, "Library", "Application Support", "Morvika"});
  }
  if (goos == "windows") {
    const std::string local = getenv("LOCALAPPDATA");
    if (local.empty()) {
      return base::join_for(goos, {home, "AppData", "Local", "Morvika", "Updater"});
    }
    return base::join_for(goos, {local, "Morvika", "Updater"});
  }
  const std::string xdg = getenv("XDG_DATA_HOME");
  if (xdg.empty()) return base::join_for(goos, {home, ".local", "share", "morvika", "updater"});
  return base::join_for(goos, {xdg, "morvika", "updater"});
}

}  // namespace morvika::state
