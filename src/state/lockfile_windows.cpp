#include <windows.h>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "state/lockfile.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::state {

Result<Moved> moveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (::MoveFileExW(sys::widen(from).c_str(), sys::widen(to).c_str(), 0)) return Moved::moved;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Moved::exists;
  ::SetLastError(err);
  return base::fail(Error::os(sys::last_win_error(), fmt::format("rename {} {}", from, to)));
}

LockSteps::LockSteps(const std::string& dataDir) {
  // A named mutex of this session, named after the folder as the file system compares names.
  const std::string key = base::to_lower(base::clean_host(dataDir));
  const std::wstring name = sys::widen("Local\\morvika-updater-lock-" + base::sha256_hex(key));
  HANDLE m = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (!m) return;
  const DWORD got = ::WaitForSingleObject(m, INFINITE);
  // An abandoned mutex (its holder ended) is ours all the same.
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    ::CloseHandle(m);
    return;
  }
  held_ = reinterpret_cast<std::intptr_t>(m);
}

LockSteps::~LockSteps() {
  if (held_ == -1) return;
  const HANDLE m = reinterpret_cast<HANDLE>(held_);
  ::ReleaseMutex(m);
  ::CloseHandle(m);
}

}  // namespace morvika::state
