// Exclusive creation of the lock file, the one step of the run lock that differs per system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::state {

enum class Created { created, exists };

// Creates path for writing, failing when it already exists (permission bits 0644 where the
// system has them). When created, writes content and closes the file; a failure of that
// write is ignored, so the lock is held with an empty or partial file.
Result<Created> createExclusive(const std::string& path, std::string_view content);

}  // namespace morvika::state
