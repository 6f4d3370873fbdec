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

#include "apply/apply.hpp"
#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "net/http.hpp"
#include "sys/env.hpp"
#include "ui/lang.hpp"
#include "ui/ui.hpp"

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

  // Sets the defaults into empty fields.
  void fill();
  bool autoEnabled() const;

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

  // Puts back every folder whose change a crash interrupted (see apply/journal.hpp); one
  // text per folder for the run log.
  std::vector<std::string> recover(const std::string& dataDir) const;

  // Rollback and status marking.
  ui::Summary rollback(const std::vector<std::string>& dirs, const std::string& dataDir) const;
  void markMorvika(const std::vector<std::string>& dirs, const std::string& result, bool autoOn,
                   base::TimePoint now) const;
};

int Run(std::stop_token stop, const Args& a, const Deps& d);

int codeOfErr(const Error& err);
int codeOf(const std::vector<apply::Outcome>& outcomes);
std::string logLine(std::string_view mode, int code, std::string_view latest,
                    const std::vector<apply::Outcome>& outcomes);
std::string autoMsg(const ui::Lang& lang, bool on);

}  // namespace morvika::run
