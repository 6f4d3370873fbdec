#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/path.hpp"
#include "platform/platform.hpp"
#include "state/lockfile.hpp"
#include "state/state.hpp"
#include "sys/durable.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

constexpr std::string_view kLockFile = "updater.lock";
constexpr int kAttempts = 2;
constexpr std::int64_t kStaleSeconds = 30 * 60;
constexpr __int128 kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kHeldMode = "held";
constexpr std::string_view kPidMode = "pid";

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

// A field of the lock's line: no white space inside, "-" when unknown.
std::string field(std::string_view s) {
  std::string out;
  for (char c : s)
    out += (isSpace(c) || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  return out.empty() ? "-" : out;
}

// Whether the lock's holder ran on this kernel: the same boot, or, where the system has no
// boot id, the same machine. Only then does its process id and its system lock mean anything
// here; a container of this kernel has another host name but the same boot.
enum class Where { thisBoot, earlierBoot, elsewhere };
Where whereTaken(std::string_view host, std::string_view boot) {
  static const std::string myHost = field(hostName());
  static const std::string myBoot = field(bootId());
  if (boot != "-" && myBoot != "-") {
    if (boot == myBoot) return Where::thisBoot;
    return host == myHost ? Where::earlierBoot : Where::elsewhere;
  }
  return host == myHost && boot == myBoot ? Where::thisBoot : Where::elsewhere;
}

// The lock this run holds: the file's content, and the system's lock on it, which the system
// drops with this process however it ends.
struct Held {
  std::string content;
  HeldFile file;
};

// This run's line: its process id, the time, this machine's name and boot, and whether the
// system keeps a lock on the file for as long as this run lives ("held") or only the process
// id tells ("pid").
std::string lockLine(std::int64_t seconds, bool systemLock) {
  return fmt::format("{} {} {} {} {}\n", platform::current_pid(), seconds, field(hostName()),
                     field(bootId()), systemLock ? kHeldMode : kPidMode);
}

// Puts this run's lock at path unless one is there, with the system's lock taken on it before
// it is in place. The line is written to a temporary sibling first, so the lock is complete
// the moment it exists; where the file system can neither link nor rename without replacing,
// the lock is created in place instead, its system lock taken before its line is written.
Result<std::optional<Held>> publish(const std::string& path, std::int64_t seconds) {
  const std::string tmp = sys::unique_sibling(path, ".tmp");
  if (auto w = sys::write_file(tmp, lockLine(seconds, true), 0644); !w) {
    (void)sys::remove_if_exists(tmp);
    // A folder we may not write to can still hold another run's lock, which decides.
    if (sys::kind_of(path).value_or(sys::Kind::missing) != sys::Kind::missing) {
      return std::optional<Held>();
    }
    return base::fail(w.error());
  }
  Held held{lockLine(seconds, true), HeldFile::lock(tmp)};
  if (!held.file.held()) {
    held.content = lockLine(seconds, false);
    if (auto w = sys::write_file(tmp, held.content, 0644); !w) {
      (void)sys::remove_if_exists(tmp);
      return base::fail(w.error());
    }
  }
  auto moved = moveNoReplace(tmp, path);
  if (!moved || *moved != Moved::moved) (void)sys::remove_if_exists(tmp);
  if (!moved) return base::fail(moved.error());
  if (*moved == Moved::exists) return std::optional<Held>();
  if (*moved == Moved::moved) return std::optional<Held>(std::move(held));

  auto created = HeldFile::create(path);
  if (!created) {
    if (created.error().code() == std::errc::file_exists) return std::optional<Held>();
    return base::fail(created.error());
  }
  held = Held{lockLine(seconds, created->held()), std::move(*created)};
  (void)held.file.write(held.content);  // a short lock is judged by its system lock or age
  return std::optional<Held>(std::move(held));
}

// Moves the lock at path to a name of this run's own, so that only this run looks at it
// from here on. An empty name when there was nothing to move.
Result<std::string> takeAside(const std::string& path) {
  std::string aside = sys::unique_sibling(path, ".tmp");
  auto moved = moveNoReplace(path, aside);
  if (moved && *moved == Moved::unsupported) {
    // Nothing else ever takes this run's own name, so a plain rename replaces nothing.
    if (auto r = sys::rename_over(path, aside); !r) {
      if (base::is_not_found(r.error())) return std::string();
      return base::fail(r.error());
    }
    return aside;
  }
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
  if (moved && *moved == Moved::unsupported &&
      sys::kind_of(path).value_or(sys::Kind::other) == sys::Kind::missing) {
    // Only runs inside the lock's steps take the lock, and this run is in them.
    if (sys::rename_over(aside, path)) return;
  }
  if (!moved || *moved != Moved::moved) (void)sys::remove_if_exists(aside);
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

// Removes the lock only while it is still the one this run took (its content); a lock another
// run took after breaking ours stays. The system's lock goes only after the file.
Result<void> release(const std::string& dataDir, const std::string& path, Held& held) {
  const LockSteps one_at_a_time(dataDir);
  const HeldFile file = std::move(held.file);
  const std::string aside = MORVIKA_TRY(takeAside(path));
  if (aside.empty()) {
    return base::fail(
        Error::os(std::make_error_code(std::errc::no_such_file_or_directory), "remove " + path));
  }
  if (sys::read_file(aside, kStateFileLimit).value_or("") == held.content) {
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
  // A live holder keeps the system's lock on the file, whatever its time says.
  const Holder holder = lockHolder(path);
  if (holder == Holder::held) return false;
  const std::vector<std::string_view> f = fields(*content);
  if (f.size() < 2) {
    std::error_code ec;
    const auto mtime = std::filesystem::last_write_time(sys::path_of(path), ec);
    if (ec) return true;
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    return olderThanStaleAge(
        now, nanosSinceEpoch(std::chrono::time_point_cast<base::Clock::duration>(sys)));
  }
  const auto pid = parseInt64(f[0]);
  if (f.size() >= 5) {
    switch (whereTaken(f[2], f[3])) {
      case Where::earlierBoot:
        return true;  // the machine started again since: its holder is gone
      case Where::thisBoot:
        // A holder that took the system's lock and no longer holds it has ended, whatever
        // process now has its id; without that lock, the process table decides.
        if (f[4] == kHeldMode && holder == Holder::free) return true;
        return !pid || !pidAlive(*pid);
      case Where::elsewhere:
        break;  // another machine's process table is not ours: only its age tells
    }
  } else if (pid && !pidAlive(*pid)) {
    return true;
  }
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
    auto held = MORVIKA_TRY(publish(path, static_cast<std::int64_t>(seconds)));
    if (held) {
      auto shared = std::make_shared<Held>(std::move(*held));
      return Release([dataDir, path, shared] { return release(dataDir, path, *shared); });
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
