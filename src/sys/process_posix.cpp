/*
 * Runs child programs with posix_spawnp, which searches PATH for a name without a slash; no shell
 * takes part. run_process points the child's standard output, and for combined capture its
 * standard error, at a pipe, reads that pipe to end of file, then waits and words the wait status
 * through describe. start_process sends all three standard streams to /dev/null and returns once
 * the child has started. Both word a start failure through start_error.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "sys/process.hpp"

extern char** environ;

namespace morvika::sys {

namespace {

// Example: program "git" with ENOENT gives the PATH form; "/usr/bin/git" with ENOENT, or any other
// error, gives "fork/exec /usr/bin/git" with the error code.
Error start_error(const std::string& program, int err) {
  if (program.find('/') == std::string::npos && err == ENOENT) {
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program),
                 Sentinel::none, std::error_code(err, std::generic_category()));
  }
  return Error::os(std::error_code(err, std::generic_category()), "fork/exec " + program);
}

// The pointers point into program and args, which must outlive every use of the vector; argv[0] is
// the program as given, and a null pointer ends the list.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string describe(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
#ifdef __APPLE__
    // macOS has no sigdescr_np; its table holds the same texts.
    const int sig = WTERMSIG(status);
    const char* desc = sig > 0 && sig < NSIG ? sys_siglist[sig] : nullptr;
#else
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    const char* desc = ::sigdescr_np(WTERMSIG(status));
    (void)name;
#endif
    // Example: a description "Terminated" becomes "signal: terminated".
    std::string d = desc ? desc : fmt::format("signal {}", WTERMSIG(status));
    if (!d.empty()) d[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(d[0])));
    return "signal: " + d;
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture) {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 on macOS: both ends are marked close-on-exec right after.
  if (::pipe(fds) != 0) return base::fail(Error::errno_error("pipe"));
  for (int fd : fds)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(Error::errno_error("pipe"));
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 in the child gives fd 1 a copy without close-on-exec, so the pipe's write end survives
  // the exec only as standard output (and error).
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (capture == Capture::combined) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  auto argv = argv_of(program, args);
  pid_t pid;
  const int err = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return base::fail(start_error(program, err));
  }
  ProcessResult result;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file (0), or a read error other than an interruption, ends the loop and keeps what
    // was read.
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(Error::errno_error("wait " + program));
  }
  result.failure = describe(status);
  return result;
}

Result<void> start_process(const std::string& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = argv_of(program, args);
  pid_t pid;
  const int err = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::fail(start_error(program, err));
  // Nobody waits for the child; a reaper thread would be overkill for one settings window,
  // so the zombie is collected when this short-lived process exits.
  return {};
}

}  // namespace morvika::sys
