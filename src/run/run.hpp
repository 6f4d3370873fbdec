// The run driver: one whole run from the parsed command line to the exit code, a short
// sequence of the steps below, with every outside effect reached through the world and the
// parts in Deps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "discover/loads.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"
#include "run/texts.hpp"
#include "sys/world.hpp"
#include "ui/lang.hpp"
#include "ui/ui.hpp"
#include "update/update.hpp"

namespace morvika::run {

// The parsed command line.
struct Args {
  bool Background = false;
  bool Force = false;
  bool Rollback = false;
  std::string Dir;
  std::string Auto;  // "on", "off" or empty
};

// The driver's view of the platform scheduler.
class ScheduleAPI {
 public:
  virtual ~ScheduleAPI() = default;
  virtual Result<void> Disable() = 0;
  virtual Result<void> Enable(const std::string& exePath) = 0;
  virtual bool Enabled() = 0;
};

// The driver's view of the updater's own installed copy.
class SelfAPI {
 public:
  virtual ~SelfAPI() = default;
  virtual Result<std::string> Install() = 0;
  virtual bool Installed() = 0;
  virtual Result<void> Uninstall() = 0;
  // true when a newer release was put in place.
  virtual Result<bool> Update(std::stop_token stop) = 0;
};

// The result of one folder search.
struct found {
  std::vector<std::string> dirs;
  bool folderBlocked = false;
  bool appDataBlocked = false;
  bool blocked() const { return folderBlocked || appDataBlocked; }
};

using Duration = std::chrono::nanoseconds;

// What a run is given: the world, the network, the front end and the automatic-update parts.
// Only data: the run's steps below take it, or the part of it they need.
struct Deps {
  std::shared_ptr<net::Client> HTTP;
  std::shared_ptr<ui::UI> UI;
  ui::Lang Lang;
  // The system, home, environment, clock, pauses and working folder (getwd empty: the
  // process's own) of the run.
  sys::World world;
  std::shared_ptr<ScheduleAPI> Schedule;
  std::shared_ptr<SelfAPI> Self;
  std::function<Duration()> Jitter;
  std::function<void()> OpenSettings;
  // Told how the release's download goes; empty: nobody is.
  net::Progress download_progress;

  // The system's name as the update engine reads it: empty means "windows".
  std::string os() const { return world.os.empty() ? "windows" : world.os; }
};

// d with the defaults in its empty fields: the feed's client, the silent front end (always,
// for a background run), "en", the real world's clock, environment, pauses and working
// folder (platform::real_world), a random delay of up to 30 minutes, and opening the privacy
// settings on macOS.
Deps withDefaults(Deps d, bool background);
bool autoEnabled(const Deps& d);

// Paths (targets.cpp).
// path made absolute (against the working folder) and clean by the rules of the world's
// system; "" when it is relative and the working folder cannot be known. Every folder path is
// taken through here as it enters a run, so no later step, and no record, ever holds a
// relative one.
std::string absolute(const Deps& d, const std::string& path);
// Whether path is absolute (by the rules of the world's system or of this machine).
bool rooted(const Deps& d, const std::string& path);

// Finding extension folders (targets.cpp).
found find(const Deps& d, const Args& a, const std::string& dataDir);
std::vector<std::string> usualDirs(const Deps& d);
std::pair<std::string, bool> usual(const Deps& d);  // (folder, denied)
std::vector<std::string> known(const Deps& d, const std::string& dataDir);
void remember(const Deps& d, const std::string& dataDir, const std::vector<std::string>& dirs);
found waitFolder(const Deps& d, const Args& a, const std::string& dataDir, ui::UI& ui);
found askBlocked(const Deps& d, const Args& a, const std::string& dataDir, ui::UI& ui, found f);
std::string pick(const Deps& d, ui::UI& ui);
std::string morvikaIn(const std::string& folder);

// Automatic updates (auto.cpp).
Result<void> setAuto(const Deps& d, bool on, const std::vector<std::string>& dirs,
                     const std::string& dataDir);
void maybeJitter(const Deps& d, const std::vector<std::string>& dirs);
void selfUpdate(const Deps& d, std::stop_token stop, const std::string& dataDir, const Args& a);

// Puts back every folder whose change a crash interrupted (see transaction/journal.hpp); one
// text per folder for the run log (rollback.cpp).
std::vector<std::string> recover(const std::string& dataDir);

// The browser's verdict (heal.cpp).
// What the browsers' profiles recorded of the extension's folders now.
std::vector<discover::ProfileRecord> profiles(const Deps& d);
// Judges every folder whose new version the browser has not yet been seen running (see
// state::Installs) by what the profiles in seen show: a version the browser refused or
// could not start is put back from the folder's backup (as --rollback does) and not taken
// again. One entry per folder put back.
std::vector<ui::Restore> heal(const Deps& d, const std::string& dataDir, const std::string& mode,
                              const std::vector<discover::ProfileRecord>& seen);
// Gives each folder put back the result "restored" in its status file; the last word of a
// run on that folder.
void markRestored(const std::vector<ui::Restore>& restores);
// Remembers each folder updated by the run for heal, with what the profiles read before
// the update (before) showed of it: only what changes after the install is judged.
void recordInstalls(const Deps& d, const std::string& dataDir,
                    const std::vector<update::Outcome>& outcomes,
                    const std::vector<discover::ProfileRecord>& before);
// After an update by hand: waits up to kWatchSeconds for the profiles that load an updated
// folder to show the new version running or failing. A failure is put back at once (into
// restores) and gives ""; otherwise "running" when some profile showed it running,
// "unknown" when none did, "" when no profile has run the extension from the folders.
// A worker missing from a profile, or a refusal, is watched until kWorkerSettle has passed
// since the install before it counts as failed. The front end hears how long at most the
// watch may still last (UI.Watching) before each second of it.
std::string watch(const Deps& d, const std::string& dataDir, const std::string& mode,
                  const std::vector<update::Outcome>& outcomes, std::vector<ui::Restore>& restores);
inline constexpr int kWatchSeconds = 20;
// While a reloaded extension's new worker starts, the browser's records show no worker at
// all, just as they do for a worker that failed; a busy machine writes that gap into the
// profile for seconds, and the browser rewrites its profile up to ten seconds after a
// change. Only an install older than this is judged by a missing worker.
inline constexpr std::chrono::seconds kWorkerSettle{30};

// Rollback and status marking (rollback.cpp).
ui::Summary rollback(const Deps& d, const std::vector<std::string>& dirs,
                     const std::string& dataDir);
void markMorvika(const std::vector<std::string>& dirs, const std::string& result, bool autoOn,
                 base::TimePoint now);

int Run(std::stop_token stop, const Args& a, const Deps& d);

int codeOfErr(const Error& err);
int codeOf(const std::vector<update::Outcome>& outcomes);

}  // namespace morvika::run
