// The two signed release documents: the extension manifest and the updater manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace morvika::feed {

// A patch from an earlier release to this one.
struct Patch {
  std::string From;  // the version it starts from
  std::string File;
  std::string Sha256;
  std::int64_t Size = 0;
};

// The index of the release zip's entries (see archive/zipindex.hpp).
struct IndexRef {
  std::string File;
  std::string Sha256;
  std::int64_t Size = 0;
};

struct ExtRelease {
  std::string Version;
  std::string MinVersion;
  std::string File;
  std::string Sha256;
  std::int64_t Size = 0;
  std::string ReleasedAt;
  std::vector<std::string> Notes;
  // The digest of the release tree (see archive::treeDigest) and the patches to it; absent
  // from documents that offer only the whole zip.
  std::string Tree;
  std::vector<Patch> Patches;
  // The index that lets an update fetch single entries of the zip; absent (empty File) from
  // documents that offer none.
  IndexRef Index;
  // Files earlier releases held and this one lacks ("retired"): each path with every digest
  // it had in them. A folder's file with one of those bytes is a release file and leaves
  // with the update; decoded within the document's own size cap, and a list that does not
  // decode retires nothing.
  std::map<std::string, std::vector<std::string>> Retired;
  // The share of installs, in percent, that take the release now ("rollout"; 100 when the
  // document has none): a staged release reaches the others later, 0 halts it.
  std::int64_t Rollout = 100;
};

struct Asset {
  std::string URL;
  std::string Sha256;
  std::int64_t Size = 0;
};

struct UpdaterRelease {
  std::string Version;
  std::string ReleasedAt;
  std::vector<std::string> Notes;
  std::map<std::string, Asset> Files;
};

// Judges a verified document's "releasedAt" against the ones verified before.
using Fresh = std::function<Result<void>(std::string_view releasedAt)>;

// The signed document, decoded and checked, and its date judged by fresh; a pair that fails
// any of it is fetched once more past the caches (FetchSignedPair).
Result<ExtRelease> LoadExt(std::stop_token stop, net::Client& client, const Fresh& fresh = {});
Result<UpdaterRelease> LoadUpdater(std::stop_token stop, net::Client& client,
                                   const Fresh& fresh = {});

Result<void> decode(std::string_view bytes, ExtRelease& out);
Result<void> decode(std::string_view bytes, UpdaterRelease& out);

std::string AssetKey(std::string_view goos, std::string_view goarch);

}  // namespace morvika::feed
