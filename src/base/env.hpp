// The environment lookup handed through the dependency records.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

namespace morvika::base {

// Returns the variable's value, empty when unset.
using Getenv = std::function<std::string(const std::string& name)>;

inline std::string process_getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace morvika::base
