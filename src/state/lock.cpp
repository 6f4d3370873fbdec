#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/path.hpp"
#include "platform/platform.hpp"
#include "state/lockfile.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

constexpr std::string_view kLockFile = "updater.lock";
constexpr int kAttempts = 2;
constexpr std::int64_t kStaleSeconds = 30 * 60;
constexpr __int128 kNanosPerSecond = 1'000'000'000;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i]))
      ++i;
    const std::size_t start = i;
    while (i < s.size() && !isSpace(s[i]))
      ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A signed decimal 64-bit integer: optional "+" or "-", then digits only, in range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!negative && value > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(value))
                  : static_cast<std::int64_t>(value);
}

__int128 nanosSinceEpoch(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Whether more than 30 minutes lie between then (in nanoseconds since 1970) and now.
bool olderThanStaleAge(base::TimePoint now, __int128 thenNanos) {
  return nanosSinceEpoch(now) - thenNanos > kStaleSeconds * kNanosPerSecond;
}

// Puts a lock holding content at path unless one is there. The content is written to a
// temporary sibling first, so the lock is complete the moment it exists.
Result<Moved> publish(const std::string& path, std::string_view content) {
  const std::string tmp = sys::unique_sibling(path, ".tmp");
  if (auto w = sys::write_file(tmp, content, 0644); !w) {
    (void)sys::remove_if_exists(tmp);
    // A folder we may not write to can still hold another run's lock, which decides.
    if (sys::kind_of(path).value_or(sys::Kind::missing) != sys::Kind::missing) {
      return Moved::exists;
    }
    return base::fail(w.error());
  }
  auto moved = moveNoReplace(tmp, path);
  if (!moved || *moved == Moved::exists) (void)sys::remove_if_exists(tmp);
  return moved;
}

// Moves the lock at path to a name of this run's own, so that only this run looks at it
// from here on. An empty name when there was nothing to move.
Result<std::string> takeAside(const std::string& path) {
  std::string aside = sys::unique_sibling(path, ".tmp");
  auto moved = moveNoReplace(path, aside);
  if (!moved) {
    if (base::is_not_found(moved.error())) return std::string();
    return base::fail(moved.error());
  }
  return aside;
}

// Puts a lock that was moved aside by mistake back in place, unless another run has taken
// the lock in the meantime; then the one moved aside is dropped.
void putBack(const std::string& aside, const std::string& path) {
  auto moved = moveNoReplace(aside, path);
  if (!moved || *moved == Moved::exists) (void)sys::remove_if_exists(aside);
}

// Removes a lock judged stale. Of two runs that judged the same file, one moves it aside;
// the other finds nothing to move. What was moved is judged again, since it may already be a
// fresh lock that a third run took after the stale one was broken; such a lock goes back.
Result<void> breakStale(const std::string& path, base::TimePoint now) {
  const std::string aside = MORVIKA_TRY(takeAside(path));
  if (aside.empty()) return {};
  if (stale(aside, now)) {
    (void)sys::remove_if_exists(aside);
  } else {
    putBack(aside, path);
  }
  return {};
}

// Removes the lock only while it is still the one this run took (content holds its process
// id and time); a lock another run took after breaking ours stays.
Result<void> release(const std::string& dataDir, const std::string& path,
                     const std::string& content) {
  const LockSteps one_at_a_time(dataDir);
  const std::string aside = MORVIKA_TRY(takeAside(path));
  if (aside.empty()) {
    return base::fail(
        Error::os(std::make_error_code(std::errc::no_such_file_or_directory), "remove " + path));
  }
  if (sys::read_file(aside, kStateFileLimit).value_or("") == content) {
    return sys::remove_file(aside);
  }
  putBack(aside, path);
  return base::fail(Error("remove " + path + ": the lock was taken over by another run"));
}

}  // namespace

bool pidAlive(long long pid) {
  return platform::pid_alive(pid);
}

bool stale(const std::string& path, base::TimePoint now) {
  auto content = sys::read_file(path, kStateFileLimit);
  if (!content) return true;
  const std::vector<std::string_view> f = fields(*content);
  if (f.size() < 2) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(sys::path_of(path), ec);
    if (ec) return true;
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    return olderThanStaleAge(
        now, nanosSinceEpoch(std::chrono::time_point_cast<base::Clock::duration>(sys)));
  }
  if (auto pid = parseInt64(f[0]); pid && !pidAlive(*pid)) return true;
  const auto taken = parseInt64(f[1]);
  if (!taken) return true;
  return olderThanStaleAge(now, static_cast<__int128>(*taken) * kNanosPerSecond);
}

Result<Release> Lock(const std::string& dataDir, const std::function<base::TimePoint()>& now) {
  MORVIKA_TRY(sys::make_dirs(dataDir));
  const std::string path = base::join_host({dataDir, kLockFile});
  sys::remove_stale_siblings(path, ".tmp");  // left by runs killed while locking
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const LockSteps one_at_a_time(dataDir);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
    const std::string content =
        fmt::format("{} {}\n", platform::current_pid(), static_cast<std::int64_t>(seconds));
    if (MORVIKA_TRY(publish(path, content)) == Moved::moved) {
      return Release([dataDir, path, content] { return release(dataDir, path, content); });
    }
    // A folder is nothing a run left behind; only the user can take it away.
    if (sys::kind_of(path).value_or(sys::Kind::missing) == sys::Kind::directory) {
      return base::fail(Error::os(std::make_error_code(std::errc::is_a_directory), "open " + path));
    }
    if (!stale(path, now())) return base::fail(Error::of(Sentinel::locked));
    MORVIKA_TRY(breakStale(path, now()));
  }
  return base::fail(Error::of(Sentinel::locked));
}

}  // namespace morvika::state
