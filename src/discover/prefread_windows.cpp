#include <windows.h>

#include "discover/prefread.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::discover {

Result<void> readWhole(const std::string& path, PaddedBuffer& buf) {
  buf.clear();
  HANDLE h = ::CreateFileW(sys::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::fail(Error::os(sys::last_win_error(), "open " + path));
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
      Error e = Error::os(sys::last_win_error(), "read " + path);
      ::CloseHandle(h);
      return base::fail(std::move(e));
    }
    if (got == 0) break;
    buf.grow(got);
  }
  ::CloseHandle(h);
  return {};
}

Result<void> readPieces(const std::string& path, std::span<char> piece,
                        const std::function<bool(std::string_view)>& take) {
  HANDLE h = ::CreateFileW(sys::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return base::fail(Error::os(sys::last_win_error(), "open " + path));
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  const DWORD want = piece.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(piece.size());
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, piece.data(), want, &got, nullptr))
      return base::fail(Error::os(sys::last_win_error(), "read " + path));
    if (got == 0 || !take(std::string_view(piece.data(), got))) return {};
  }
}

}  // namespace morvika::discover
