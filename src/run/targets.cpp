// Finding the extension folders: --dir, remembered folders, the usual places on macOS, and
// the browsers' profiles; waiting, asking and picking when the system refuses access.
#include <algorithm>
#include <filesystem>
#include <set>

#include "base/path.hpp"
#include "build_settings.hpp"
#include "discover/discover.hpp"
#include "extcheck/version.hpp"
#include "identity/identity.hpp"
#include "run/run.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::run {

namespace {

constexpr int kWaitSearches = 20;
constexpr int kAskLimit = 5;
constexpr int kPickLimit = 3;

// Adds dir to out unless a folder with the same key is there already.
void add_unique(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& dir,
                std::string_view goos) {
  if (seen.insert(discover::Key(dir, goos)).second) out.push_back(dir);
}

// Whether a remembered folder is gone for good: it does not exist, or the system refuses its
// path as too long, which no later run will see differently.
bool vanished(const Error& e) {
  return base::is_not_found(e) || e.code() == std::errc::filename_too_long;
}

}  // namespace

std::string absolute(const Deps& d, const std::string& path) {
  if (base::is_absolute_for(d.world.os, path)) return base::clean_for(d.world.os, path);
  // Absolute on the machine this runs on (a test's own paths under another system's name).
  if (sys::path_of(path).is_absolute()) return base::clean_host(path);
  const std::string wd = d.world.getwd ? d.world.getwd() : sys::current_dir();
  if (base::is_absolute_for(d.world.os, wd)) return base::join_for(d.world.os, {wd, path});
  if (sys::path_of(wd).is_absolute()) return base::join_host({wd, path});
  return "";
}

bool rooted(const Deps& d, const std::string& path) {
  return base::is_absolute_for(d.world.os, path) || sys::path_of(path).is_absolute();
}

found find(const Deps& d, const Args& a, const std::string& dataDir) {
  if (!a.Dir.empty()) {
    std::string dir = absolute(d, a.Dir);
    if (dir.empty()) return found{};
    return found{{std::move(dir)}, false, false};
  }
  std::vector<std::string> k = known(d, dataDir);
  if (!k.empty() && (a.Background || d.world.os == "darwin")) return found{k, false, false};

  found result;
  std::set<std::string> seen;
  for (const auto& dir : k)
    add_unique(result.dirs, seen, dir, d.world.os);

  if (d.world.os == "darwin") {
    auto [folder, denied] = usual(d);
    if (!folder.empty()) {
      add_unique(result.dirs, seen, folder, d.world.os);
      return result;
    }
    if (denied) {
      result.folderBlocked = true;
      return result;
    }
  }

  const auto scan = discover::Scan(discover::Roots(d.world.os, d.world.home, d.world.getenv),
                                   settings::kExtensionID, d.world.os);
  for (const auto& t : scan.targets) {
    // A profile's folder means nothing relative to this run's working folder.
    if (rooted(d, t.Dir)) add_unique(result.dirs, seen, t.Dir, d.world.os);
  }
  if (!result.dirs.empty()) return result;
  result.folderBlocked = !scan.deniedFolders.empty();
  result.appDataBlocked = !scan.deniedData.empty();
  return result;
}

std::vector<std::string> usualDirs(const Deps& d) {
  const std::string_view folder = identity::current().extension_folder;
  return {
      base::join_for(d.world.os, {d.world.home, folder}),
      base::join_for(d.world.os, {d.world.home, identity::current().product_name, folder}),
      base::join_for(d.world.os, {d.world.home, "Downloads", folder}),
      base::join_for(d.world.os, {d.world.home, "Documents", folder}),
      base::join_for(d.world.os, {d.world.home, "Desktop", folder}),
  };
}

std::pair<std::string, bool> usual(const Deps& d) {
  for (const auto& dir : usualDirs(d)) {
    auto v = extcheck::ReadVersion(dir);
    if (v && v->found) return {dir, false};
    if (!v && base::is_permission(v.error())) return {"", true};
  }
  return {"", false};
}

std::vector<std::string> known(const Deps& d, const std::string& dataDir) {
  const std::vector<std::string> stored = state::ReadKnown(dataDir);
  std::vector<std::string> kept;
  for (const auto& dir : stored) {
    // Remembered by hand or by an older version: relative to nothing known.
    if (!rooted(d, dir)) continue;
    auto v = extcheck::ReadVersion(dir);
    // A folder we may not read right now stays: access may be granted later.
    if ((v && v->found) || (!v && !vanished(v.error()))) kept.push_back(dir);
  }
  if (kept.size() != stored.size()) {
    auto r = state::WriteKnown(dataDir, kept);
    (void)r;  // remembered folders are best effort
  }
  return kept;
}

void remember(const Deps& d, const std::string& dataDir, const std::vector<std::string>& dirs) {
  std::vector<std::string> list = state::ReadKnown(dataDir);
  std::set<std::string> seen;
  for (const auto& dir : list)
    seen.insert(discover::Key(dir, d.world.os));
  bool added = false;
  for (const auto& dir : dirs) {
    if (!extcheck::HoldsExtension(dir)) continue;
    // Later runs may start in another working folder.
    std::string abs = absolute(d, dir);
    if (abs.empty()) continue;
    if (!seen.insert(discover::Key(abs, d.world.os)).second) continue;
    list.push_back(std::move(abs));
    added = true;
  }
  if (added) {
    auto r = state::WriteKnown(dataDir, list);
    (void)r;  // remembered folders are best effort
  }
}

found waitFolder(const Deps& d, const Args& a, const std::string& dataDir, ui::UI& ui) {
  ui.Waiting();
  found latest{{}, true, false};
  for (int i = 0; i < kWaitSearches && latest.dirs.empty() && latest.folderBlocked; ++i) {
    d.world.sleep(std::chrono::seconds(1));
    latest = find(d, a, dataDir);
  }
  return latest;
}

found askBlocked(const Deps& d, const Args& a, const std::string& dataDir, ui::UI& ui, found f) {
  for (int i = 0; i < kAskLimit && f.dirs.empty() && f.blocked(); ++i) {
    const auto kind = f.folderBlocked ? ui::Blocked::BlockedFolder : ui::Blocked::BlockedAppData;
    const ui::Action answer = ui.AskBlocked(kind);
    if (answer == ui::Action::ActionRetry) {
      f = find(d, a, dataDir);
    } else if (answer == ui::Action::ActionSettings) {
      d.OpenSettings();
    } else {
      break;
    }
  }
  return f;
}

std::string pick(const Deps& d, ui::UI& ui) {
  for (int i = 0; i < kPickLimit; ++i) {
    auto [path, chosen] = ui.PickDir();
    if (!chosen) break;
    const std::string abs = absolute(d, path);
    if (std::string r = abs.empty() ? "" : morvikaIn(abs); !r.empty()) return r;
    ui.Message(ui::T(d.Lang, "pickNotMorvika", path));
  }
  return "";
}

std::string morvikaIn(const std::string& folder) {
  if (extcheck::HoldsExtension(folder)) return folder;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory (links not followed)
  for (fs::directory_iterator it(sys::path_of(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sec;
    entries.emplace_back(sys::text_of(it->path().filename()),
                         it->symlink_status(sec).type() == fs::file_type::directory);
  }
  if (ec) return "";
  std::sort(entries.begin(), entries.end());
  std::stable_partition(entries.begin(), entries.end(),
                        [](const auto& e) { return e.first == "morvika-extension"; });
  for (const auto& [name, is_dir] : entries) {
    if (!is_dir) continue;
    std::string path = base::join_host({folder, name});
    if (extcheck::HoldsExtension(path)) return path;
  }
  return "";
}

}  // namespace morvika::run
