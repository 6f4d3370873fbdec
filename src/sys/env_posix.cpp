/*
 * Reads a variable with getenv; an unset one comes back as empty text.
 */
#include <cstdlib>

#include "sys/env.hpp"

namespace morvika::sys {

std::string process_getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace morvika::sys
