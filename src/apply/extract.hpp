// Staging of the release: download once, unpack defensively, find and check the root.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "manifest/release.hpp"
#include "net/http.hpp"

namespace morvika::apply {

inline constexpr std::int64_t kReleaseDownloadLimit = 52'428'800;

// Total bytes all file entries of one archive may write (150 MiB).
extern std::int64_t unpackBudget;

// Folder names the extension root may stand under, in order.
extern const std::vector<std::string> rootNames;

// Turns the release's File into the address to download; by default manifest::ResolveURL.
extern std::function<Result<std::string>(std::string_view)> resolveURL;

// Stages the release under dataDir/"work" and returns the extension root. cleanup is set in
// every case (also on failure) and removes the staging folder.
Result<std::string> fetch(std::stop_token stop, net::Client& client,
                          const manifest::ExtRelease& release, const std::string& dataDir,
                          std::function<void()>& cleanup);

// Unpacks the zip archive into destination and returns the extension root inside it.
Result<std::string> Extract(const std::string& archive, const std::string& destination);

bool badName(std::string_view name);

#ifdef MORVIKA_TEST_HOOKS
// How many threads wrote the files of the latest Extract call.
int extractThreads();
#endif

}  // namespace morvika::apply
