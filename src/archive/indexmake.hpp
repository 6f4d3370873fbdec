// Making the index of a release zip's entries (the format is archive/zipindex.hpp's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/patch.hpp"
#include "base/error.hpp"

namespace morvika::archive {

// The index file of the zip at zipPath (whose bytes are zip) for the files of its extension
// root (named root; tree as archive::readTree gives it): every file must be one entry of that
// name, stored or deflated, whose bytes the updater reads back as the file; otherwise the
// error says why the zip gets no index.
Result<std::string> MakeIndex(const std::string& zipPath, std::string_view zip,
                              std::string_view root, const std::vector<archive::TreeFile>& tree);

}  // namespace morvika::archive
