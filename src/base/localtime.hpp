// The C library's local time, which differs per system; used by timefmt.cpp only.
#pragma once

#include <ctime>

namespace morvika::base::detail {

// The local calendar time of secs.
std::tm local_tm(std::time_t secs);

// How far local time (local, the local_tm of secs) lies ahead of UTC, in seconds.
long local_offset_seconds(std::time_t secs, const std::tm& local);

}  // namespace morvika::base::detail
