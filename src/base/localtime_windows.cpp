#include <ctime>

#include "base/localtime.hpp"

namespace morvika::base::detail {

std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  localtime_s(&tm, &secs);
  return tm;
}

// The C library here keeps no offset in the calendar time: it is the difference of the local
// and the UTC time read back as local times.
long local_offset_seconds(std::time_t secs, const std::tm& local) {
  std::tm utc{};
  gmtime_s(&utc, &secs);
  utc.tm_isdst = local.tm_isdst;
  return static_cast<long>(
      std::difftime(std::mktime(const_cast<std::tm*>(&local)), std::mktime(&utc)));
}

}  // namespace morvika::base::detail
