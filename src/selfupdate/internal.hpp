// Helpers shared by the files of this module; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::selfupdate::detail {

// The folder holding path, by this host's separators: "." for a bare name.
std::string dirOf(const std::string& path);
// The last element of path, by this host's separators.
std::string baseOf(const std::string& path);

// Whether a status query of path (links followed) succeeds.
bool statOK(const std::string& path);
// Removes a file or an empty folder; a missing one is success.
Result<void> removeOne(const std::string& path);
// Removes path and everything in it; a missing one is success.
Result<void> removeTree(const std::string& path);
// Renames from to to, replacing a file at to. Errors read "rename <from> <to>: <reason>".
Result<void> renamePath(const std::string& from, const std::string& to);

}  // namespace morvika::selfupdate::detail
