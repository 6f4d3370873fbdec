// The file helpers that are the same on every system; fs_posix.cpp and fs_windows.cpp hold
// the rest.
#include "base/fs.hpp"

namespace morvika::base {

Result<void> remove_if_exists(const std::string& path) {
  auto r = remove_file(path);
  if (!r && is_not_found(r.error())) return {};
  return r;
}

Result<void> remove_all(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path_of(path), ec);
  if (ec && !is_not_found(ec)) return fail(Error::os(ec, "remove " + path));
  return {};
}

}  // namespace morvika::base
