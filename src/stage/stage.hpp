// Staging of the release: download once, unpack defensively, find and check the root.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "extcheck/extcheck.hpp"
#include "feed/release.hpp"
#include "net/transfer.hpp"
#include "transaction/leftover.hpp"

namespace morvika::stage {

inline constexpr std::int64_t kReleaseDownloadLimit = 52'428'800;

// Turns the release's File into the address to download; by default feed::ResolveURL.
extern std::function<Result<std::string>(std::string_view)> resolveURL;

// A folder about to be updated and the version it holds ("" when unknown).
struct Source {
  std::string folder, version;
};

// Stages the release under dataDir/"work" and returns the extension root, checked as the
// browser would load it (its facts into facts when given): from a patch the release offers
// against the version one of sources holds, where one serves, else from the files the
// sources hold and the zip entries they lack (fetched by ranges) where the release has an
// index, else from the whole zip.
// cleanup is set in every case (also on failure) and removes the staging folder. removed,
// when given, receives what a patch that served names as its old release's files the new one
// lacks (empty otherwise).
Result<std::string> fetch(std::stop_token stop, const net::Transfer& transfer,
                          const feed::ExtRelease& release, const std::string& dataDir,
                          std::function<void()>& cleanup, const std::vector<Source>& sources = {},
                          extcheck::Facts* facts = nullptr,
                          transaction::Removed* removed = nullptr);

// The log text of a release the browser would not load: the rule and what broke it.
std::string LoadRefusal(const extcheck::Problem& p);

}  // namespace morvika::stage
