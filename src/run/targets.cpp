// Finding the extension folders: --dir, remembered folders, the usual places on macOS, and
// the browsers' profiles; waiting, asking and picking when the system refuses access.
#include <algorithm>
#include <filesystem>
#include <set>

#include "base/path.hpp"
#include "build_settings.hpp"
#include "discover/discover.hpp"
#include "extcheck/version.hpp"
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

std::string Deps::absolute(const std::string& path) const {
  if (base::is_absolute_for(GOOS, path)) return base::clean_for(GOOS, path);
  // Absolute on the machine this runs on (a test's own paths under another system's name).
  if (sys::path_of(path).is_absolute()) return base::clean_host(path);
  const std::string wd = Getwd ? Getwd() : sys::current_dir();
  if (base::is_absolute_for(GOOS, wd)) return base::join_for(GOOS, {wd, path});
  if (sys::path_of(wd).is_absolute()) return base::join_host({wd, path});
  return "";
}

bool Deps::rooted(const std::string& path) const {
  return base::is_absolute_for(GOOS, path) || sys::path_of(path).is_absolute();
}

found Deps::find(const Args& a, const std::string& dataDir) const {
  if (!a.Dir.empty()) {
    std::string dir = absolute(a.Dir);
    if (dir.empty()) return found{};
    return found{{std::move(dir)}, false, false};
  }
  std::vector<std::string> k = known(dataDir);
  if (!k.empty() && (a.Background || GOOS == "darwin")) return found{k, false, false};

  found result;
  std::set<std::string> seen;
  for (const auto& dir : k)
    add_unique(result.dirs, seen, dir, GOOS);

  if (GOOS == "darwin") {
    auto [folder, denied] = usual();
    if (!folder.empty()) {
      add_unique(result.dirs, seen, folder, GOOS);
      return result;
    }
    if (denied) {
      result.folderBlocked = true;
      return result;
    }
  }

  const auto scan =
      discover::Scan(discover::Roots(GOOS, Home, Getenv), settings::kExtensionID, GOOS);
  for (const auto& t : scan.targets) {
    // A profile's folder means nothing relative to this run's working folder.
    if (rooted(t.Dir)) add_unique(result.dirs, seen, t.Dir, GOOS);
  }
  if (!result.dirs.empty()) return result;
  result.folderBlocked = !scan.deniedFolders.empty();
  result.appDataBlocked = !scan.deniedData.empty();
  return result;
}

std::vector<std::string> Deps::usualDirs() const {
  return {
      base::join_for(GOOS, {Home, "morvika-extension"}),
      base::join_for(GOOS, {Home, "Morvika", "morvika-extension"}),
      base::join_for(GOOS, {Home, "Downloads", "morvika-extension"}),
      base::join_for(GOOS, {Home, "Documents", "morvika-extension"}),
      base::join_for(GOOS, {Home, "Desktop", "morvika-extension"}),
  };
}

std::pair<std::string, bool> Deps::usual() const {
  for (const auto& dir : usualDirs()) {
    auto v = extcheck::ReadVersion(dir);
    if (v && v->found) return {dir, false};
    if (!v && base::is_permission(v.error())) return {"", true};
  }
  return {"", false};
}

std::vector<std::string> Deps::known(const std::string& dataDir) const {
  const std::vector<std::string> stored = state::ReadKnown(dataDir);
  std::vector<std::string> kept;
  for (const auto& dir : stored) {
    // Remembered by hand or by an older version: relative to nothing known.
    if (!rooted(dir)) continue;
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

void Deps::remember(const std::string& dataDir, const std::vector<std::string>& dirs) const {
  std::vector<std::string> list = state::ReadKnown(dataDir);
  std::set<std::string> seen;
  for (const auto& dir : list)
    seen.insert(discover::Key(dir, GOOS));
  bool added = false;
  for (const auto& dir : dirs) {
    if (!extcheck::HoldsExtension(dir)) continue;
    // Later runs may start in another working folder.
    std::string abs = absolute(dir);
    if (abs.empty()) continue;
    if (!seen.insert(discover::Key(abs, GOOS)).second) continue;
    list.push_back(std::move(abs));
    added = true;
  }
  if (added) {
    auto r = state::WriteKnown(dataDir, list);
    (void)r;  // remembered folders are best effort
  }
}

found Deps::waitFolder(const Args& a, const std::string& dataDir, ui::UI& ui) const {
  ui.Waiting();
  found latest{{}, true, false};
  for (int i = 0; i < kWaitSearches && latest.dirs.empty() && latest.folderBlocked; ++i) {
    Sleep(std::chrono::seconds(1));
    latest = find(a, dataDir);
  }
  return latest;
}

found Deps::askBlocked(const Args& a, const std::string& dataDir, ui::UI& ui, found f) const {
  for (int i = 0; i < kAskLimit && f.dirs.empty() && f.blocked(); ++i) {
    const auto kind = f.folderBlocked ? ui::Blocked::BlockedFolder : ui::Blocked::BlockedAppData;
    const ui::Action answer = ui.AskBlocked(kind);
    if (answer == ui::Action::ActionRetry) {
      f = find(a, dataDir);
    } else if (answer == ui::Action::ActionSettings) {
      OpenSettings();
    } else {
      break;
    }
  }
  return f;
}

std::string Deps::pick(ui::UI& ui) const {
  for (int i = 0; i < kPickLimit; ++i) {
    auto [path, chosen] = ui.PickDir();
    if (!chosen) break;
    const std::string abs = absolute(path);
    if (std::string r = abs.empty() ? "" : morvikaIn(abs); !r.empty()) return r;
    ui.Message(ui::T(Lang, "pickNotMorvika", path));
  }
  return "";
}

std::string Deps::morvikaIn(const std::string& folder) const {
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
