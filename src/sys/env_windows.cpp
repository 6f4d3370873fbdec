/*
 * Looks the name up as UTF-16 in the wide environment and returns the value as UTF-8, empty when
 * unset.
 */
#include <cstdlib>

#include "sys/env.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::sys {

std::string process_getenv(const std::string& name) {
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  return v ? narrow(v) : "";
}

}  // namespace morvika::sys
