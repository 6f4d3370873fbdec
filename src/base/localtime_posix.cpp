/*
 * POSIX local time: localtime_r fills the calendar time, and its tm_gmtoff already holds the
 * offset from UTC.
 */
#include <ctime>

#include "base/localtime.hpp"

namespace morvika::base::detail {

std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

long local_offset_seconds(std::time_t, const std::tm& local) {
  return local.tm_gmtoff;
}

}  // namespace morvika::base::detail
