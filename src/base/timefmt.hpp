// Time stamps used by the log, the status files and the scheduler files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvika::base {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Local time in RFC 3339 with whole seconds and the zone offset ("Z" for UTC):
// 2026-10-25T15:26:47+09:00.
std::string rfc3339_local(TimePoint t);

// UTC with exactly three digits of milliseconds, cut not rounded: 2026-10-25T06:26:47.123Z.
std::string utc_millis(TimePoint t);

// Local wall-clock time without zone or fraction: 2026-10-25T15:26:47.
std::string local_seconds(TimePoint t);

// Parses RFC 3339 ("Z" or an offset; fractional seconds optional). A time the clock cannot
// hold (before about 1678 or after 2262) is refused.
std::optional<TimePoint> parse_rfc3339(std::string_view s);

// A moment of any year an RFC 3339 time stamp can carry: seconds since 1970-01-01T00:00Z and
// the nanoseconds after them.
struct Instant {
  long long secs = 0;
  long long nanos = 0;
  auto operator<=>(const Instant&) const = default;
};
std::optional<Instant> parse_instant(std::string_view s);

}  // namespace morvika::base
