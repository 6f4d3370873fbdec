#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "platform/platform.hpp"
#include "state/lockfile.hpp"
#include "state/state.hpp"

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

}  // namespace

bool pidAlive(long long pid) {
  return platform::pid_alive(pid);
}

bool stale(const std::string& path, base::TimePoint now) {
  auto content = base::read_file(path);
  if (!content) return true;
  const std::vector<std::string_view> f = fields(*content);
  if (f.size() < 2) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(base::path_of(path), ec);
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
  MORVIKA_TRY(base::make_dirs(dataDir));
  const std::string path = base::join_host({dataDir, kLockFile});
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
    const std::string content =
        fmt::format("{} {}\n", platform::current_pid(), static_cast<std::int64_t>(seconds));
    const Created created = MORVIKA_TRY(createExclusive(path, content));
    if (created == Created::created) {
      return Release([path] { return base::remove_file(path); });
    }
    if (!stale(path, now())) return base::fail(Error::of(Sentinel::locked));
    (void)base::remove_if_exists(path);  // a failed removal shows at the next creation
  }
  return base::fail(Error::of(Sentinel::locked));
}

}  // namespace morvika::state
