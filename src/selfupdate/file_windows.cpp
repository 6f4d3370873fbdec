// The byte copy behind copyExe on Windows: written under the ".new" name and flushed to
// stable storage before anything is renamed. Windows has no permission bits to set.
#include <windows.h>

#include <optional>
#include <vector>

#include "selfupdate/internal.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::selfupdate::detail {

namespace {

// Wraps the thread's last Windows error code with "op path", so it must run right after the
// failing call.
Error sys(std::string_view op, const std::string& path) {
  return Error::os(sys::last_win_error(), std::string(op) + " " + path);
}

}  // namespace

Result<void> copyToNew(const std::string& src, const std::string& tmp) {
  // The sharing flags let other processes read, write or delete the source while it is open, so a
  // source that is in use can still be copied.
  const HANDLE in = ::CreateFileW(sys::widen(src).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return base::fail(sys("open", src));
  struct CloseIn {
    HANDLE h;
    ~CloseIn() { ::CloseHandle(h); }
  } close_in{in};

  const std::wstring wtmp = sys::widen(tmp);
  // CREATE_ALWAYS truncates a file left at tmp. Others may read or delete the copy while it is
  // being written, but not write to it.
  const HANDLE out = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return base::fail(sys("open", tmp));

  std::optional<Error> err;
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    // ReadFile succeeds with got 0 at end of file, which ends the loop below.
    if (!::ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      err = sys("read", src);
      break;
    }
    if (got == 0) break;
    DWORD done = 0;
    // Writes until the whole chunk is out. A failing WriteFile breaks out with done below got,
    // which the check after the loop turns into the write error.
    while (done < got) {
      DWORD wrote = 0;
      if (!::WriteFile(out, buf.data() + done, got - done, &wrote, nullptr)) break;
      done += wrote;
    }
    if (done < got) {
      err = sys("write", tmp);
      break;
    }
  }
  // As with the POSIX copy, the flush runs only after a clean copy, and a close error counts only
  // when nothing failed before it.
  if (!err && !::FlushFileBuffers(out)) err = sys("sync", tmp);
  if (!::CloseHandle(out) && !err) err = sys("close", tmp);
  // On any failure the partial file is deleted through the same wide name that created it.
  if (err) {
    ::DeleteFileW(wtmp.c_str());
    return base::fail(std::move(*err));
  }
  return {};
}

}  // namespace morvika::selfupdate::detail
