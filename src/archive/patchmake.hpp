// Making the patch from one unpacked release to another (the format is archive/patch.hpp's).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/patch.hpp"
#include "base/error.hpp"

namespace morvika::archive {

// A patch file of header and the data of each file, in order.
Result<std::string> EncodePatch(const archive::PatchHeader& header,
                                const std::vector<std::string>& data);

// The patch that turns the extension root oldRoot (release from) into newRoot (release to,
// whose root folder is named root): files with bytes the old release holds anywhere are
// kept, files changed in place travel as zstd deltas against their old bytes, and new files
// travel whole, compressed.
Result<std::string> MakePatch(const std::string& oldRoot, const std::string& newRoot,
                              std::string_view from, std::string_view to, std::string_view root);

}  // namespace morvika::archive
