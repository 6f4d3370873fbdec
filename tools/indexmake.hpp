// Making the index of a release zip's entries (the format is apply/zipindex.hpp's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apply/patch.hpp"
#include "base/error.hpp"

namespace morvika::release {

// The index file of the zip at zipPath (whose bytes are zip) for the files of its extension
// root (named root; tree as apply::readTree gives it): every file must be one entry of that
// name, stored or deflated, whose bytes the updater reads back as the file; otherwise the
// error says why the zip gets no index.
Result<std::string> MakeIndex(const std::string& zipPath, std::string_view zip,
                              std::string_view root, const std::vector<apply::TreeFile>& tree);

}  // namespace morvika::release
