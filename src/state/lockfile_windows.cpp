#include <windows.h>

#include <fmt/format.h>

#include "base/wide_windows.hpp"
#include "state/lockfile.hpp"

namespace morvika::state {

Result<Moved> moveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (::MoveFileExW(base::widen(from).c_str(), base::widen(to).c_str(), 0)) return Moved::moved;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Moved::exists;
  ::SetLastError(err);
  return base::fail(Error::os(base::last_win_error(), fmt::format("rename {} {}", from, to)));
}

}  // namespace morvika::state
