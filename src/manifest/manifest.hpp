// The signed fetch: trusted keys and allowed hosts, the HTTPS client with its redirect check,
// the size-capped GET, the Ed25519 check, and resolution of download addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"

namespace morvika::manifest {

// Decodes each Base64 key text; a text that is not Base64 of exactly 32 bytes stops the
// process with "consts: 잘못된 공개키 " and the text.
std::vector<std::string> mustKeys(std::span<const std::string_view> texts);

// The trusted keys of the build, decoded once at start-up, in order.
const std::vector<std::string>& PublicKeys();

std::string_view SiteHost();
std::string_view CDNHost();
// "https://" + SiteHost, no trailing slash.
std::string SiteBase();

// A parsed absolute URL (RFC 3986), enough for the host check and for resolution.
struct URL {
  std::string scheme;    // lower case
  bool has_user = false; // any user information, even an empty one
  std::string host;      // authority without user information, as written (with port)
  std::string hostname;  // host without port and without IPv6 brackets
  std::string port;      // digits after the last ':' of the authority, or empty
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string text() const;
};
std::optional<URL> ParseURL(std::string_view text);

bool AllowedHost(const URL* url);

// The client of every run: 300 s per request and the redirect check.
std::shared_ptr<base::http::Client> NewClient();

Result<std::string> Get(std::stop_token stop, base::http::Client& client, std::string_view url,
                        std::int64_t max);
Result<std::string> FetchSigned(std::stop_token stop, base::http::Client& client,
                                std::string_view url);
Result<void> Verify(std::string_view message, std::string_view signature,
                    std::span<const std::string> keys);
Result<std::string> ResolveURL(std::string_view reference);

}  // namespace morvika::manifest
