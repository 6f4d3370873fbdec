/*
 * Converts between UTF-8 and UTF-16 with the Windows conversion functions, and maps Windows error
 * numbers to portable error codes. widen and narrow each call the conversion twice: first with no
 * buffer to learn the length, then into a string of exactly that size.
 */
#include "sys/wide_windows.hpp"

namespace morvika::sys {

std::wstring widen(std::string_view utf8) {
  // An empty input returns early, since the conversion calls treat a zero length as an error; a
  // failed measurement below also yields an empty string.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  // Example: "é" is two UTF-8 bytes but one UTF-16 unit, so n is 1.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::error_code win_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::permission_denied);
    // Another program holds the file for a moment (an antivirus, a backup tool, the browser):
    // the operation failed, but no access is missing that the user could grant.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_INVALID_NAME:
      return std::make_error_code(std::errc::invalid_argument);
    default:
      // Codes not listed keep their Windows number under the system category.
      return std::error_code(static_cast<int>(code), std::system_category());
  }
}

// Must be called right after the failing call, before another API call can overwrite the thread's
// last error.
std::error_code last_win_error() {
  return win_error(::GetLastError());
}

}  // namespace morvika::sys
