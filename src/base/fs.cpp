// The file helpers that are the same on every system; fs_posix.cpp and fs_windows.cpp hold
// the rest.
#include "base/fs.hpp"

namespace morvika::base {

Result<void> remove_if_exists(const std::string& path) {
  auto r = remove_file(path);
  if (!r && is_not_found(r.error())) return {};
  return r;
}

}  // namespace morvika::base
