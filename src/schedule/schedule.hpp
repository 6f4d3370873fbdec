// The periodic background run of the installed updater, registered with the platform's own
// scheduler: a Windows Task Scheduler task, a launchd agent on macOS, or a pair of systemd
// user units on Linux. The branch is chosen from the world's system name at every call, so
// every branch exists in every build and is driven on any host through the world's exec,
// clock and sleep.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "identity/identity.hpp"
#include "sys/world.hpp"

namespace morvika::schedule {

// Windows task name (argument of "/TN" and, behind a backslash, the task's URI).
// The names come from the updater's identity, so two makers' updaters keep apart.
inline const std::string_view kTaskName = identity::current().task_name;
// launchd job label and associated bundle identifier.
inline const std::string_view kLabel = identity::current().launchd_label;
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline const std::string kServiceUnit = std::string(identity::current().systemd_unit) + ".service";
inline const std::string kTimerUnit = std::string(identity::current().systemd_unit) + ".timer";

struct Scheduler {
  // os "windows", "darwin" or "linux" (anything else is unsupported); home, getenv, uid,
  // user; exec runs the commands (New sets `run`); now is the local wall clock; sleep is
  // used only by the launchd bootstrap back-off.
  sys::World world;

  // ScheduleAPI.
  Result<void> Enable(const std::string& exePath) const;
  Result<void> Disable() const;
  bool Enabled() const;

  // The data directory shared with the rest of the program.
  std::string dataDir() const;

  // Windows branch.
  std::string schtasks() const;
  Result<void> winEnable(const std::string& exePath) const;
  Result<void> winDisable() const;

  // macOS branch.
  std::string plistPath() const;
  std::string domain() const;
  Result<void> macEnable(const std::string& exePath) const;
  Result<void> macDisable() const;

  // Linux branch.
  std::string unitDir() const;
  Result<void> linuxEnable(const std::string& exePath) const;
  Result<void> linuxDisable() const;
  Result<void> removeUnits() const;

 private:
  // The world's functions, falling back to the defaults of New when one was left empty.
  Result<void> exec(const std::string& program, const std::vector<std::string>& args) const;
  std::string getenv(const std::string& name) const;
  base::TimePoint now() const;
  void sleep(std::chrono::milliseconds d) const;
};

// A scheduler over world whose commands run through `run`.
Scheduler New(sys::World world);

// The default Exec: starts program directly (no shell) with output and error captured
// together, and waits. A failure reads "<base name> <args joined by spaces>: <failure>
// <trimmed output, first 300 bytes>".
Result<void> run(const std::string& program, const std::vector<std::string>& args);

// The error `run` reports, from the failure text (exit status or start failure) and the raw
// captured output. The base name is taken after the last "/" or "\", so Windows command paths
// read the same on every host.
Error runFailure(const std::string& program, const std::vector<std::string>& args,
                 std::string_view failure, std::string_view output);

// Fails, naming the path, when a scheduler file cannot hold path as it is (see writable). On
// "windows" a "%" is refused too: the task's command expands environment variables and has no
// escape for the sign.
Result<void> checkPath(std::string_view goos, std::string_view path);

// File helpers shared by the branches.
// Creates missing parent folders (0755) and writes the file in place (0644).
Result<void> writeFile(const std::string& path, std::string_view bytes);
// Removes a file; a missing file is success.
Result<void> removeIfExists(const std::string& path);
// Whether a status query of path succeeds; any failure reads as absent.
bool fileExists(const std::string& path);

// Renderers.
std::string RenderWindowsTask(std::string_view exePath, std::string_view user, base::TimePoint now);
std::string RenderLaunchd(std::string_view exePath, std::string_view logPath);
// (service unit, timer unit).
std::pair<std::string, std::string> RenderSystemd(std::string_view exePath);

// XML text escaping; characters outside the XML range and invalid bytes become U+FFFD.
std::string xmlEsc(std::string_view text);
// Byte-order mark FF FE followed by the UTF-16LE units of text (invalid bytes as U+FFFD).
std::string utf16LE(std::string_view text);
// A double-quoted systemd command-line word with "\", "\"" and "%" (specifiers) escaped. A
// "$" stays single: systemd does not expand variables in the executable's word.
std::string systemdQuote(std::string_view text);
// Whether text survives every scheduler file as it is: valid UTF-8 without control
// characters and without characters XML cannot hold. A line feed would end a unit's line, and
// the XML files could only hold such texts changed.
bool writable(std::string_view text);

}  // namespace morvika::schedule
