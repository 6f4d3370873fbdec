// The signed fetch: trusted keys and allowed hosts, the HTTPS client with its redirect check,
// the size-capped GET, the Ed25519 check, and resolution of download addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/url.hpp"
#include "net/http.hpp"

namespace morvika::feed {

// The most bytes a signed document may have; a longer one is not read.
inline constexpr std::int64_t kDocumentMax = 1'048'576;

// Decodes each Base64 key text; a text that is not Base64 of exactly 32 bytes stops the
// process with "consts: 잘못된 공개키 " and the text.
std::vector<std::string> mustKeys(std::span<const std::string_view> texts);

// The trusted keys of the build, decoded once at start-up, in order.
const std::vector<std::string>& PublicKeys();

std::string_view SiteHost();
std::string_view CDNHost();
// "https://" + SiteHost, no trailing slash.
std::string SiteBase();

// A parsed URL (RFC 3986), enough for the host check and for resolution.
using URL = base::URL;
std::optional<URL> ParseURL(std::string_view text);

bool AllowedHost(const URL* url);

// Whether address parses and AllowedHost passes it: what a release's downloads may fetch.
bool allowed_url(std::string_view address);

// Refuses a redirect when 5 or more requests were made already, or when the next address
// fails AllowedHost.
Result<void> CheckRedirect(const std::string& next_url, int requests_made);

// The options of NewClient: 300 s per request and CheckRedirect.
net::Options ClientOptions();

// The client of every run: 300 s per request and the redirect check. Dev and test builds
// also take a CA file (MORVIKA_DEV_CA_FILE) and comma-separated CONNECT_TO entries
// (MORVIKA_DEV_CONNECT_TO) from the environment, for tests of the whole program.
std::shared_ptr<net::Client> NewClient();

Result<std::string> Get(std::stop_token stop, net::Client& client, std::string_view url,
                        std::int64_t max);
Result<std::string> FetchSigned(std::stop_token stop, net::Client& client, std::string_view url);

// Judges a verified document (its fields, its date against the ones verified before).
using Judge = std::function<Result<void>(std::string_view document)>;

// FetchSigned judged by judge. When the pair fails for any reason but the network (a
// signature that does not match its document, as a cache holding one of the two longer than
// the other gives; a missing file; a document judge refuses, as an edge still holding an
// older pair gives), both are fetched once more under a query string unique to this call,
// which caches pass on to the origin, and that pair's verdict is the answer. The host and
// redirect checks are the same for both fetches.
Result<std::string> FetchSignedPair(std::stop_token stop, net::Client& client, std::string_view url,
                                    const Judge& judge);

// A query string no cache has seen: "fresh=" and 16 random hexadecimal digits.
std::string FreshQuery();
Result<void> Verify(std::string_view message, std::string_view signature,
                    std::span<const std::string> keys);
Result<std::string> ResolveURL(std::string_view reference);

#ifdef MORVIKA_TEST_HOOKS
namespace testing {
// Replaces the trusted keys until ResetPublicKeys.
void SetPublicKeys(std::vector<std::string> keys);
void ResetPublicKeys();
}  // namespace testing
#endif

}  // namespace morvika::feed
