#include <windows.h>

#include <string_view>

#include "discover/prefread.hpp"

namespace morvika::discover {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Windows codes as the portable conditions callers test for.
std::error_code portable(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    default:
      return std::error_code(static_cast<int>(code), std::system_category());
  }
}

}  // namespace

Result<void> readWhole(const std::string& path, PaddedBuffer& buf) {
  buf.clear();
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::fail(Error::os(portable(::GetLastError()), "open " + path));
  std::size_t want = 64 * 1024;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h, &size) && size.QuadPart > 0)
    want = static_cast<std::size_t>(size.QuadPart) + 1;
  buf.reserve_more(want);
  for (;;) {
    if (buf.room() == 0) buf.reserve_more(buf.size());
    const DWORD chunk = buf.room() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.room());
    DWORD got = 0;
    if (!::ReadFile(h, buf.data() + buf.size(), chunk, &got, nullptr)) {
      Error e = Error::os(portable(::GetLastError()), "read " + path);
      ::CloseHandle(h);
      return base::fail(std::move(e));
    }
    if (got == 0) break;
    buf.grow(got);
  }
  ::CloseHandle(h);
  return {};
}

}  // namespace morvika::discover
