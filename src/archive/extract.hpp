// Unpacking a release zip defensively and finding the extension root inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvika::archive {

// Total bytes all file entries of one archive may write, unless a caller says otherwise
// (150 MiB); the index and the patch of a release are held to the same.
inline constexpr std::int64_t kUnpackBudget = 157'286'400;

// Folder names the extension root may stand under, in order.
extern const std::vector<std::string> rootNames;

// Unpacks the zip archive into destination and returns the extension root inside it; its file
// entries may write budget bytes in all.
Result<std::string> Extract(const std::string& archive, const std::string& destination,
                            std::int64_t budget = kUnpackBudget);

bool badName(std::string_view name);

#ifdef MORVIKA_TEST_HOOKS
// How many threads wrote the files of the latest Extract call.
int extractThreads();
// The entry names the second thread wrote in the latest Extract call.
std::vector<std::string> extractedBySecondThread();
#endif

}  // namespace morvika::archive
