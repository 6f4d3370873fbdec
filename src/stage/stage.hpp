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
#include "feed/signed.hpp"
#include "net/transfer.hpp"
#include "transaction/leftover.hpp"

namespace morvika::stage {

inline constexpr std::int64_t kReleaseDownloadLimit = 52'428'800;

// Turns a file the signed document names into the address to download.
using Resolve = std::function<Result<std::string>(std::string_view file)>;

// A folder about to be updated and the version it holds ("" when unknown).
struct Source {
  std::string folder, version;
};

// The ways a release can come: a patch against a version the folders hold, the folders' files
// with the zip entries they lack fetched by ranges, or the whole zip.
enum class Way { kPatch, kRanges, kWholeZip };

// What fetch reports besides the root, filled on success and failure alike.
struct Staged;
// Hears a Staged report as soon as its note is set.
using Noted = std::function<void(const Staged&)>;

struct Staged {
  // The way tried last: the one that served, or the one whose failure fetch returns.
  Way way = Way::kWholeZip;
  // The run log's line on the way the release came ("" when there is nothing to say): which
  // way served, where one was cut short, or why the whole zip serves.
  std::string note;
  // The staged extension's facts, once it passed the browser's rules.
  extcheck::Facts facts;
  // What a patch that served names as its old release's files the new one lacks (empty
  // otherwise).
  transaction::Removed removed;
};

// Stages the release under dataDir/"work" and returns the extension root, checked as the
// browser would load it: from a patch the release offers against the version one of sources
// holds, where one serves, else from the files the sources hold and the zip entries they lack
// (fetched by ranges) where the release has an index, else from the whole zip. Every file
// is fetched through transfer, from the address resolve gives for it.
// cleanup is set in every case (also on failure) and removes the staging folder. staged says
// which way the release came; noted, when given, hears it the moment its note is set: why
// the whole zip serves is told before the zip's download, which may take long.
Result<std::string> fetch(std::stop_token stop, const net::Transfer& transfer,
                          const feed::ExtRelease& release, const std::string& dataDir,
                          std::function<void()>& cleanup, Staged& staged,
                          const std::vector<Source>& sources = {}, const Noted& noted = {},
                          const Resolve& resolve = feed::ResolveURL);

// The log text of a release the browser would not load: the rule and what broke it.
std::string LoadRefusal(const extcheck::Problem& p);

}  // namespace morvika::stage
