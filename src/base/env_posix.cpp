/*
 * Reads a variable from the process environment, mapping unset to empty.
 */
#include <cstdlib>

#include "base/env.hpp"

namespace morvika::base {

std::string process_getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace morvika::base
