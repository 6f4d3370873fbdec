// UTF-8 path and argument texts at the Windows API boundary, and Windows error codes as the
// portable conditions callers test for (is_not_found, is_permission). Windows builds only.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace morvika::sys {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

// A Windows error code as an error_code: "not found", "access denied", "exists" and a few
// others become their generic conditions, the rest keep the system category. A sharing or
// lock violation is "busy", not a refused permission.
std::error_code win_error(DWORD code);
// The last Windows error of this thread, as win_error.
std::error_code last_win_error();

}  // namespace morvika::sys

#endif
