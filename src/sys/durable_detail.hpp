// The per-system pieces behind sync_tree and the sweep of temporary siblings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::sys::detail {

// Flushes the whole file system that holds path in one call where the system offers one
// (Linux syncfs); false where it does not, and the caller flushes file by file.
Result<bool> sync_file_system(const std::string& path);

// This process's id, as unique_sibling puts it in names.
long long process_id();

// Whether a process of this id may be running: a temporary file whose writer has ended can
// go at once, whatever its age. A number that is no writer's (0 or less) counts as running.
bool process_running(long long pid);

}  // namespace morvika::sys::detail
