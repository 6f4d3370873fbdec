// File helpers that turn operating-system failures into Errors with the path as context.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::base {

namespace fs = std::filesystem;

// Reads a whole file. Failures keep the operating system's code ("open <path>: ...").
Result<std::string> read_file(const fs::path& path);

// Creates or truncates path (new files get mode less the umask; an existing file keeps its
// permission) and writes all bytes.
Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// Writes bytes to path + ".tmp" (mode 0644) and renames it over path, so readers never see
// half a file. The temporary file is removed when the write or the rename fails.
Result<void> replace_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates dir and its missing ancestors (mode 0755 less the umask).
Result<void> make_dirs(const fs::path& dir);

// Removes a file; a missing file is success.
Result<void> remove_if_exists(const fs::path& path);

// Removes a tree; a missing tree is success.
Result<void> remove_all(const fs::path& path);

}  // namespace morvika::base
