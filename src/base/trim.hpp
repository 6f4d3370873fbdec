// Trimming of Unicode white space at both ends.
#pragma once

#include <string_view>

namespace morvika::base {

// s without leading and trailing Unicode white space (ASCII space, \t \n \v \f \r, U+0085,
// U+00A0 and the other space separators of Unicode).
std::string_view trim_space(std::string_view s);

}  // namespace morvika::base
