// The run driver: one whole run from the parsed command line to the exit code, with every
// outside effect reached through the dependency record.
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
#include "sys/env.hpp"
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

// The dependency record of a run. Run works on its own copy.
struct Deps {
  std::shared_ptr<net::Client> HTTP;
  std::shared_ptr<ui::UI> UI;
  ui::Lang Lang;
  std::function<base::TimePoint()> Now;
  std::string GOOS;
  std::string Home;
  sys::Getenv Getenv;
  std::shared_ptr<ScheduleAPI> Schedule;
  std::shared_ptr<SelfAPI> Self;
  std::function<void(Duration)> Sleep;
  std::function<Duration()> Jitter;
  std::function<void()> OpenSettings;
  // The working folder ("" when it cannot be known); empty: the process's own.
  std::function<std::string()> Getwd;
  // Told how the release's download goes; empty: nobody is.
  net::Progress download_progress;

  // Sets the defaults into empty fields.
  void fill();
  // GOOS as the update engine reads it: empty means "windows".
  std::string os() const { return GOOS.empty() ? "windows" : GOOS; }
  bool autoEnabled() const;

  // path made absolute (against Getwd) and clean by the rules of GOOS; "" when it is relative
  // and the working folder cannot be known. Every folder path is taken through here as it
  // enters a run, so no later step, and no record, ever holds a relative one.
  std::string absolute(const std::string& path) const;
  // Whether path is absolute (by the rules of GOOS or of this machine).
  bool rooted(const std::string& path) const;

  // Finding extension folders.
  found find(const Args& a, const std::string& dataDir) const;
  std::vector<std::string> usualDirs() const;
  std::pair<std::string, bool> usual() const;  // (folder, denied)
  std::vector<std::string> known(const std::string& dataDir) const;
  void remember(const std::string& dataDir, const std::vector<std::string>& dirs) const;
  found waitFolder(const Args& a, const std::string& dataDir, ui::UI& ui) const;
  found askBlocked(const Args& a, const std::string& dataDir, ui::UI& ui, found f) const;
  std::string pick(ui::UI& ui) const;
  std::string morvikaIn(const std::string& folder) const;

  // Automatic updates.
  Result<void> setAuto(bool on, const std::vector<std::string>& dirs,
                       const std::string& dataDir) const;
  void maybeJitter(const std::vector<std::string>& dirs) const;
  void selfUpdate(std::stop_token stop, const std::string& dataDir, const Args& a) const;

  // Puts back every folder whose change a crash interrupted (see transaction/journal.hpp); one
  // text per folder for the run log.
  std::vector<std::string> recover(const std::string& dataDir) const;

  // What the browsers' profiles recorded of the extension's folders now.
  std::vector<discover::ProfileRecord> profiles() const;
  // Judges every folder whose new version the browser has not yet been seen running (see
  // state::Installs) by what the profiles in seen show: a version the browser refused or
  // could not start is put back from the folder's backup (as --rollback does) and not taken
  // again. One entry per folder put back.
  std::vector<ui::Restore> heal(const std::string& dataDir, const std::string& mode,
                                const std::vector<discover::ProfileRecord>& seen) const;
  // Gives each folder put back the result "restored" in its status file; the last word of a
  // run on that folder.
  void markRestored(const std::vector<ui::Restore>& restores) const;
  // Remembers each folder updated by the run for heal, with what the profiles read before
  // the update (before) showed of it: only what changes after the install is judged.
  void recordInstalls(const std::string& dataDir, const std::vector<update::Outcome>& outcomes,
                      const std::vector<discover::ProfileRecord>& before) const;
  // After an update by hand: waits up to kWatchSeconds for the profiles that load an updated
  // folder to show the new version running or failing. A failure is put back at once (into
  // restores) and gives ""; otherwise "running" when some profile showed it running,
  // "unknown" when none did, "" when no profile has run the extension from the folders.
  // A worker missing from a profile, or a refusal, is watched until kWorkerSettle has passed
  // since the install before it counts as failed. The front end hears how long at most the
  // watch may still last (UI.Watching) before each second of it.
  std::string watch(const std::string& dataDir, const std::string& mode,
                    const std::vector<update::Outcome>& outcomes,
                    std::vector<ui::Restore>& restores) const;
  static constexpr int kWatchSeconds = 20;
  // While a reloaded extension's new worker starts, the browser's records show no worker at
  // all, just as they do for a worker that failed; a busy machine writes that gap into the
  // profile for seconds, and the browser rewrites its profile up to ten seconds after a
  // change. Only an install older than this is judged by a missing worker.
  static constexpr std::chrono::seconds kWorkerSettle{30};

  // Rollback and status marking.
  ui::Summary rollback(const std::vector<std::string>& dirs, const std::string& dataDir) const;
  void markMorvika(const std::vector<std::string>& dirs, const std::string& result, bool autoOn,
                   base::TimePoint now) const;
};

int Run(std::stop_token stop, const Args& a, const Deps& d);

int codeOfErr(const Error& err);
int codeOf(const std::vector<update::Outcome>& outcomes);
// restores: the folders the browser's verdict put back after the update, named with it.
std::string logLine(std::string_view mode, int code, std::string_view latest,
                    const std::vector<update::Outcome>& outcomes,
                    const std::vector<ui::Restore>& restores = {});
std::string autoMsg(const ui::Lang& lang, bool on);

}  // namespace morvika::run
