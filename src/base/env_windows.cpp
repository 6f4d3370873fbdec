/*
 * Reads an environment variable through the wide API, converting to and from UTF-8, with unset
 * giving empty.
 */
#include <cstdlib>

#include "base/env.hpp"
#include "base/wide_windows.hpp"

namespace morvika::base {

std::string process_getenv(const std::string& name) {
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  return v ? narrow(v) : "";
}

}  // namespace morvika::base
