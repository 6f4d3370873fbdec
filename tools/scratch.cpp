/*
 * Creates a uniquely named folder under the system temporary folder with mkdtemp, which replaces
 * the six X's and makes the folder private, and removes the whole tree when the owning object is
 * destroyed.
 */
#include "tools/scratch.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace morvika::maker {

Result<ScratchDir> ScratchDir::make(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return base::fail(Error::os(ec, "temporary folder"));
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return base::fail(Error::errno_error("mkdtemp " + tmpl));
  return ScratchDir(std::filesystem::path(tmpl));
}

ScratchDir::~ScratchDir() {
  // A moved-from ScratchDir has an empty path, so only the last owner removes the folder; removal
  // errors are ignored.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace morvika::maker
