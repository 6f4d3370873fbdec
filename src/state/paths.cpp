/*
 * Builds the per-user data directory for the system named by goos. On darwin it starts from
 * home/Library/Application Support. On windows it starts from LOCALAPPDATA, or from
 * home/AppData/Local when that is empty. On any other goos it starts from XDG_DATA_HOME, or from
 * home/.local/share. It then appends that system's identity folder one part at a time.
 */
#include "base/path.hpp"
#include "identity/identity.hpp"
#include "state/state.hpp"

namespace morvika::state {

namespace {

// base joined with each "/"-separated part of folder.
std::string under(std::string_view goos, std::string base, std::string_view folder) {
  while (!folder.empty()) {
    const std::size_t slash = folder.find('/');
    const std::string_view part = folder.substr(0, slash);
    // Empty parts are skipped, so folder "x//y/" still gives base/x/y.
    if (!part.empty()) base = base::join_for(goos, {base, part});
    if (slash == std::string_view::npos) break;
    folder.remove_prefix(slash + 1);
  }
  return base;
}

}  // namespace

std::string DataDir(std::string_view goos, std::string_view home, const sys::Getenv& getenv) {
  const identity::Identity& id = identity::current();
  if (goos == "darwin") {
    return under(goos, base::join_for(goos, {home, "Library", "Application Support"}),
                 id.data_folder_darwin);
  }
  if (goos == "windows") {
    const std::string local = getenv("LOCALAPPDATA");
    if (local.empty()) {
      return under(goos, base::join_for(goos, {home, "AppData", "Local"}), id.data_folder_windows);
    }
    return under(goos, local, id.data_folder_windows);
  }
  // Every goos other than darwin and windows follows these rules.
  const std::string xdg = getenv("XDG_DATA_HOME");
  if (xdg.empty()) {
    return under(goos, base::join_for(goos, {home, ".local", "share"}), id.data_folder_unix);
  }
  return under(goos, xdg, id.data_folder_unix);
}

}  // namespace morvika::state
