// Streams one release file to disk, bounded and checked against its SHA-256.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http.hpp"

namespace morvika::apply {

// Decides whether an address may be fetched; by default manifest::AllowedHost of its parse.
extern std::function<bool(std::string_view)> allowedURL;

Result<void> DownloadLimit(std::stop_token stop, base::http::Client& client,
                           std::string_view address, std::string_view expected,
                           const std::string& destination, std::int64_t limit);

}  // namespace morvika::apply
