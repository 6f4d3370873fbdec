// Lexical path cleaning by the rules of a chosen operating system, so Windows paths can be
// handled on any host. Nothing here touches the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace morvika::base {

// The shortest equal POSIX path: repeated "/" and "." elements removed, ".."
// resolved against the element before it (dropped at the root); "" gives ".".
std::string clean_posix(std::string_view path);

// Like filepath.Clean on Windows: "/" becomes "\", the volume ("C:" or "\\host\share") is
// kept, then the rest is cleaned as above with "\" as separator.
std::string clean_windows(std::string_view path);

// clean_windows for "windows", clean_posix for every other name.
std::string clean_for(std::string_view goos, std::string_view path);

// Whether path is absolute by the rules of goos: on Windows a drive with a separator
// ("C:\\", "C:/") or a UNC path ("\\\\host\\share"); elsewhere a leading "/".
bool is_absolute_for(std::string_view goos, std::string_view path);

// Cleaning by the rules of the system this program was built for.
std::string clean_host(std::string_view path);

// Joins parts with the built-for system's separator, skipping empty parts, and cleans the
// result.
std::string join_host(std::initializer_list<std::string_view> parts);

// Joins with the separator of goos ("\" for "windows", "/" otherwise) and cleans by its rules.
std::string join_for(std::string_view goos, std::initializer_list<std::string_view> parts);

}  // namespace morvika::base
