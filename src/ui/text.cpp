/*
 * Trims the bytes of a set from both ends of a view, without copying.
 */
#include "ui/text.hpp"

#include "base/utf8.hpp"

namespace morvika::ui {

std::string_view trimAny(std::string_view s, std::string_view set) {
  const std::size_t begin = s.find_first_not_of(set);
  // When every byte is in set, or s is empty, the result is an empty view at s's start, so npos
  // never reaches the length arithmetic.
  if (begin == std::string_view::npos) return s.substr(0, 0);
  const std::size_t end = s.find_last_not_of(set);
  return s.substr(begin, end - begin + 1);
}

}  // namespace morvika::ui
