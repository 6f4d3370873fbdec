/*
 * POSIX side of the platform interface. The standard streams are the C++ globals, and console
 * preparation and the system folder do nothing here. Process liveness comes from a signal-0 kill,
 * and the user's id, name and home from getuid and the password database. The executable's path is
 * read from /proc/self/exe.
 */
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include "platform/platform.hpp"

namespace morvika::platform {

std::optional<ConsoleSwitches> setup_console(int) {
  return std::nullopt;
}

std::istream& std_in() {
  return std::cin;
}

std::ostream& std_out() {
  return std::cout;
}

std::ostream& std_err() {
  return std::cerr;
}

std::string system_dir() {
  return "";
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) != 0;
}

bool pid_alive(long long pid) {
  // Values outside 1..0x7fffffff are refused, so the cast to pid_t cannot yield zero or a negative
  // number, which kill would take as a process group.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Any other errno, such as ESRCH, reads as no such process.
  return errno == EPERM;  // exists, but belongs to someone else
}

long long current_pid() {
  return ::getpid();
}

bool windows_korean() {
  return false;
}

Result<std::string> executable_path() {
  std::error_code ec;
  // Where /proc/self/exe does not exist, ec is set and an OS error is returned.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(Error::os(ec, "readlink /proc/self/exe"));
  return p.string();
}

long long user_id() {
  return ::getuid();
}

std::string user_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // A record larger than the 16384-byte buffer makes getpwuid_r fail, and the name comes back
  // empty.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return "";
  return out->pw_name;
}

std::string home_dir() {
  // A set, non-empty HOME wins; an empty one falls through to the password entry.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return "";
  return out->pw_dir ? out->pw_dir : "";
}

std::vector<std::string> process_args(int argc, char** argv) {
  // argv[0], the program name, is dropped.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace morvika::platform
