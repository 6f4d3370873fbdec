// The only code that differs per compiler target: console preparation, process liveness,
// user-interface language, the running executable's path, and the current user.
// platform_posix.cpp and platform_windows.cpp implement it; CMake picks one.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sys/world.hpp"

namespace morvika::platform {

// The two console switches of the user interface.
struct ConsoleSwitches {
  bool can_ask = true;     // questions may be asked and answers read
  bool hold_open = false;  // the window waits for Enter before it goes away
};

// Prepares the console: mode 0 leaves it alone, 1 attaches to the parent's console, 2
// attaches or else creates one. Returns new switch values when it changed them. On Windows
// kernel32 is looked up at run time; elsewhere the inherited handles stay and nothing changes.
std::optional<ConsoleSwitches> setup_console(int mode);

// Whether standard output is a terminal (a console on Windows), not a file or a pipe.
bool stdout_is_terminal();

// Whether a process with this id exists, also when it belongs to another user.
bool pid_alive(long long pid);

// The id of this process.
long long current_pid();

// Whether the user's interface language is Korean (Windows: GetUserDefaultUILanguage);
// false on other systems.
bool windows_korean();

// The path of the running executable as the system reports it.
Result<std::string> executable_path();

// The user's numeric id, -1 where the system has none (Windows).
long long user_id();

// The current account's name (on Windows "DOMAIN\name"); empty when the lookup fails.
std::string user_name();

// The user's home folder; empty when it cannot be determined.
std::string home_dir();

// The process's standard streams, as UTF-8 text. On Windows they stand on the standard
// handles as these are at each read or write, so they follow the console preparation: text
// written to a console goes through WriteConsoleW and typed text comes from ReadConsoleW, so
// Korean shows and arrives right whatever the console's code page; a file or a pipe gets and
// gives bytes as they are. (A windowed program's C runtime streams stay bound to nothing when
// the handles change later.) Elsewhere they are std::cin, std::cout and std::cerr.
std::istream& std_in();
std::ostream& std_out();
std::ostream& std_err();

// The Windows system folder (GetSystemDirectoryW), the only place the program's Windows
// helpers ("schtasks.exe", "powershell.exe") are started from; empty on other systems.
std::string system_dir();

// The process arguments without the program name, as UTF-8 (on Windows read from the
// UTF-16 command line, since argv is in the ANSI code page there).
std::vector<std::string> process_args(int argc, char** argv);

// The world this process runs in, with the system's name and architecture from the build.
// Its exec runs a command to completion; a failure reads "<program>: <exit status>".
sys::World real_world();

// The world's default command runner (see real_world).
Result<void> run_command(const std::string& program, const std::vector<std::string>& args);

}  // namespace morvika::platform
