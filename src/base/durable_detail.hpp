// The per-system piece behind sync_tree.
#pragma once

#include <string>

#include "base/error.hpp"

namespace morvika::base::detail {

// Flushes the whole file system that holds path in one call where the system offers one
// (Linux syncfs); false where it does not, and the caller flushes file by file.
Result<bool> sync_file_system(const std::string& path);

}  // namespace morvika::base::detail
