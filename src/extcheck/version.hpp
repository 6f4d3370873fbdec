// Does a folder hold this program's extension, and which version; how versions compare.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::extcheck {

struct Version {
  std::string version;  // meaningful only when found
  bool found = false;   // the manifest carries the identity marker
};

// "manifest.json" is read at most this large wherever it is read.
inline constexpr std::size_t kManifestLimit = std::size_t{1} << 20;

// Reads folder/manifest.json (a regular file of at most kManifestLimit bytes). The error is
// the file system's own, unchanged.
Result<Version> ReadVersion(const std::string& folder);

// True when ReadVersion gives no error and found.
bool HoldsExtension(const std::string& folder);

// -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace morvika::extcheck
