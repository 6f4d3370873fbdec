// Streams one release file to disk, bounded and checked against its SHA-256; a download cut
// short can be kept and resumed by the next run.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"

namespace morvika::net {

// Fetches address over the transfer's client into destination, at most limit bytes, accepted
// only when its SHA-256 is expected; an address the transfer does not allow is refused before
// any request. The transfer's progress hears of the bytes as they arrive. After any failure
// destination holds no file made by this call.
//
// With a partial path the bytes arrive there first and move to destination once checked. A
// transfer that breaks off leaves them there with partial + ".json" naming the address, the
// expected digest and the server's validator, so a later call for the same file asks only for
// the rest (a range request that the server honours only while the file is unchanged). A
// partial file for anything else, or one the server will not resume, starts again from zero.
//
// A 404 or 410 is a file the signed document names but the server does not have yet (its
// upload, or a cache's memory of its absence, lags behind the document): a network error,
// since a later run will find it, that NotYetAvailable tells apart.
Result<void> DownloadLimit(std::stop_token stop, const net::Transfer& transfer,
                           std::string_view address, std::string_view expected,
                           const std::string& destination, std::int64_t limit,
                           const std::string& partial = "");

// Whether a DownloadLimit error is a file the server does not have yet.
bool NotYetAvailable(const Error& e);

}  // namespace morvika::net
