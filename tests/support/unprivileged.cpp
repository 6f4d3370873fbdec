#include "tests/support/unprivileged.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace morvika::testing {

namespace {

constexpr int kAttempts = 3;
constexpr auto kTimeout = std::chrono::seconds(60);

// One attempt; nullopt when the child had to be killed for taking too long.
std::optional<std::string> attempt(const std::function<std::string()>& body, bool drop) {
  int fds[2];
  if (::pipe(fds) != 0) return "<child failed>";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "<child failed>";
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (drop && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    }
    const std::string out = body();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

std::string run(const std::function<std::string()>& body, bool drop) {
  for (int i = 0; i < kAttempts; ++i) {
    if (auto out = attempt(body, drop)) return *out;
  }
  return "<child failed>";
}

}  // namespace

std::string in_child(const std::function<std::string()>& body) {
  return run(body, false);
}

std::string as_unprivileged(const std::function<std::string()>& body) {
  return run(body, true);
}

}  // namespace morvika::testing
