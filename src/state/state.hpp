// The per-user data directory and the small files kept in it or in extension folders:
// remembered folders, run lock, run log, status file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "sys/env.hpp"

namespace morvika::state {

// The most this program reads of a state file it writes itself ("targets.json", the run lock,
// the status file, the run log); anything larger is not one of ours and counts as damaged.
inline constexpr std::size_t kStateFileLimit = 1 << 20;
// The run log keeps its newest lines within this many bytes as well as within 500 lines.
inline constexpr std::size_t kLogBytes = 256 << 10;

// The data directory of goos, joined and cleaned by that system's rules.
std::string DataDir(std::string_view goos, std::string_view home, const sys::Getenv& getenv);

// Remembered folders of "targets.json"; empty when there is nothing usable.
std::vector<std::string> ReadKnown(const std::string& dataDir);
// Replaces "targets.json" with exactly dirs; an empty list removes the file.
Result<void> WriteKnown(const std::string& dataDir, const std::vector<std::string>& dirs);

// Releases the run lock (removes "updater.lock", then lets go of the system's lock on it).
using Release = std::function<Result<void>()>;
// Sentinel::locked when another live run holds the lock. The lock file holds this run's
// process id, the time, the machine's name and boot id, and "held" while the system keeps a
// lock on the open file for as long as this run lives ("pid" where the file system has none).
Result<Release> Lock(const std::string& dataDir, const std::function<base::TimePoint()>& now);

// Whether the lock file at path was left behind. Never while another open file holds the
// system's lock on it. Otherwise: unreadable; taken on this machine in an earlier boot; taken
// in this boot by a run that held the system's lock (which the system dropped with it) or
// whose process is gone; taken on another machine more than 30 minutes before now. A line of
// only a process id and a time (an older run's) is stale when its process is gone or it is
// older than 30 minutes; fewer fields are judged by the file's modification time.
bool stale(const std::string& path, base::TimePoint now);
// Whether a process with this id exists (also one of another user); 0 and below never do.
bool pidAlive(long long pid);

// Appends one time-stamped line to "update.log", keeping the newest 500 lines within
// kLogBytes; a log larger than kStateFileLimit starts afresh.
Result<void> AppendLog(const std::string& dataDir, std::string_view line);
// The same, stamped with the given time instead of the system clock's.
Result<void> AppendLog(const std::string& dataDir, std::string_view line, base::TimePoint now);

struct Status {
  std::int64_t Schema = 0;
  bool AutoUpdate = false;
  std::string LastCheckAt;
  std::string LastResult;
  std::string UpdaterVersion;
  std::string ExtVersion;
};

// Writes folder/"morvika-updater.json" through a ".tmp" sibling.
Result<void> WriteStatus(const std::string& folder, const Status& status);
// The record, or nullopt when the file is missing, unreadable or not valid JSON.
std::optional<Status> ReadStatus(const std::string& folder);

// A random 128-bit identity of this install, 32 lower-case hexadecimal digits kept in
// dataDir/"install-id" and made on first use. It never leaves the computer: it only gives
// the install its place in a staged release.
Result<std::string> InstallID(const std::string& dataDir);

// A new version written into a folder, kept in dataDir/"installs.json" until the browser's
// profiles show whether it loaded.
// What one browser profile recorded of the folder just before the change: its entries as the
// run driver reduced them to text.
struct ProfileEntry {
  std::string Profile;
  std::string Entry;
};
struct Installed {
  std::string Dir;
  std::string From;  // the version put back should it fail
  std::string To;
  std::string At;  // UTC time stamp of the change
  // The profiles naming the folder before the change; a record written before these were
  // kept has none (HasBefore false).
  bool HasBefore = false;
  std::vector<ProfileEntry> Before = {};
};
struct Installs {
  std::vector<Installed> Pending;
  // Releases that failed to load in the browser here: not installed again (a newer one is).
  std::vector<std::string> Bad;
};
// An empty record when the file is missing or unreadable.
Installs ReadInstalls(const std::string& dataDir);
// Removes the file when the record is empty.
Result<void> WriteInstalls(const std::string& dataDir, const Installs& installs);
bool IsBad(const Installs& installs, std::string_view version);

// The oldest a verified document's "releasedAt" may be, in days, unless a caller says
// otherwise; 0 turns the check off. Set by the build setting MORVIKA_MAX_DOCUMENT_AGE_DAYS.
inline constexpr std::int64_t kMaxDocumentAgeDays = settings::kMaxDocumentAgeDays;

// The "releasedAt" remembered in "seen.json" for doc ("latest.json", "updater.json").
std::optional<std::string> SeenReleasedAt(const std::string& dataDir, std::string_view doc);

// Refuses (Sentinel::verify, naming both times) a verified document whose releasedAt is
// older than the newest one seen before, or older than max_age_days before now; an
// unreadable releasedAt is refused too once either check applies. A document that passes
// and is newer than the record is remembered. A missing or unreadable record counts as none.
// A document dated more than a day ahead of now is refused (Sentinel::verify) and not
// remembered: it passes once the clock is within a day of its time. A record further ahead
// than that (written by an older program, or while the clock ran ahead) is brought back to
// now plus a day, so no remembered time holds back the releases after it for more than a day.
Result<void> CheckFresh(const std::string& dataDir, std::string_view doc,
                        std::string_view releasedAt, base::TimePoint now,
                        std::int64_t max_age_days = kMaxDocumentAgeDays);

}  // namespace morvika::state
