// Listings of folder trees that never follow a link below their root.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvika::sys {

struct TreeEntries {
  std::vector<std::string> files;  // regular files, relative, "/"-separated
  std::vector<std::string> links;  // links, whatever they point to; never descended
};

// Adds the regular files and links below root (a link at root itself is followed) to out, in
// each folder's byte-wise name order. Other entries (FIFOs, devices) are left out. Each folder
// is opened relative to its parent's open handle and never through a link, and the kinds come
// with the listing where the file system gives them: one open and a few reads per folder,
// no look-up per entry. Stops at the first error, keeping what it found before it.
Result<void> list_tree(const std::string& root, TreeEntries& out);

}  // namespace morvika::sys
