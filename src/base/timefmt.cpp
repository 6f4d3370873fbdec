/*
 * Formats and parses RFC 3339 timestamps. The local forms go through local_tm and
 * local_offset_seconds, whose code differs per system, while utc_millis uses the std::chrono
 * calendar. parse_instant turns text into seconds since 1970 plus nanoseconds by way of
 * days_from_civil. parse_rfc3339 then checks that the result fits the clock before it builds a
 * TimePoint.
 */
#include "base/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/localtime.hpp"

namespace morvika::base {

namespace {

using detail::local_offset_seconds;
using detail::local_tm;

// Flooring rounds times before 1970 down, so -0.5 s becomes -1 rather than 0.
std::time_t floor_secs(TimePoint t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Days since 1970-01-01 for a civil date (Howard Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the year before. For 2000-03-01: era=5, yoe=0, doy=0, doe=0, giving
  // 730485-719468=11017 days.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string rfc3339_local(TimePoint t) {
  const std::time_t secs = floor_secs(t);
  const std::tm tm = local_tm(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long off = local_offset_seconds(secs, tm);
  // A zero offset is written as "Z", never as "+00:00".
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  // For an offset of -19800 s, a=19800, which is written as "-05:30".
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

std::string utc_millis(TimePoint t) {
  // The calendar of std::chrono, not gmtime: the Windows C runtime refuses times before 1970.
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> clock(ms - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string local_seconds(TimePoint t) {
  const std::tm tm = local_tm(floor_secs(t));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Instant> parse_instant(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The size check comes before any read past the year. Twenty characters cover the date, the time
  // and the one character that must follow.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // Each fraction digit weighs a tenth of the one before, starting at 10^8 ns, so ".5" gives
    // 500000000. Digits after the ninth add nothing once scale reaches 0.
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  long long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted at the end to reach UTC: "+02:00" gives 7200, so 12:00+02:00
    // becomes 10:00 UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Instant{days * 86400 + h * 3600LL + mi * 60LL + sec - offset, nanos};
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  const auto t = parse_instant(s);
  if (!t) return std::nullopt;
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262); a time it cannot hold is
  // refused rather than wrapped.
  using namespace std::chrono;
  // One second of margin on each side keeps the added nanoseconds, which are below one second,
  // from leaving the duration's range.
  constexpr long long kMaxSecs = duration_cast<seconds>(Clock::duration::max()).count() - 1;
  constexpr long long kMinSecs = duration_cast<seconds>(Clock::duration::min()).count() + 1;
  if (t->secs > kMaxSecs || t->secs < kMinSecs) return std::nullopt;
  return TimePoint(duration_cast<Clock::duration>(seconds(t->secs)) +
                   duration_cast<Clock::duration>(nanoseconds(t->nanos)));
}

}  // namespace morvika::base
