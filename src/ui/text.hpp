// Small text helpers of the front ends.
#pragma once

#include <string>
#include <string_view>

namespace morvika::ui {

// s without any of the bytes in set at either end.
std::string_view trimAny(std::string_view s, std::string_view set);

}  // namespace morvika::ui
