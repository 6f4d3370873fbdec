// Packing an extension folder into a release archive with the root folder the updater
// looks for.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace morvika::maker {

struct Packed {
  std::string version;  // from the folder's manifest.json
  int files = 0;
  std::string reload_warning;  // see reload_warning(); "" when the worker can reload
};

// Writes zip with every regular file and folder of dir under "morvika-extension/", in name
// order, deflated. Refuses symbolic links (the updater refuses them in archives), a folder
// without the extension's manifest and one the browser would not load (extcheck::Check); leaves out
// a top-level "morvika-updater.json", the updater's own status file.
Result<Packed> PackExt(const std::filesystem::path& dir, const std::filesystem::path& zip);

}  // namespace morvika::maker
