// The environment lookup handed through the dependency records.
#pragma once

#include <functional>
#include <string>

namespace morvika::sys {

// Returns the variable's value, empty when unset.
using Getenv = std::function<std::string(const std::string& name)>;

// The process's own environment, in UTF-8 (on Windows read from the wide environment: the
// narrow one is in the ANSI code page and loses what it cannot show).
std::string process_getenv(const std::string& name);

}  // namespace morvika::sys
