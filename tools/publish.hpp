// Making what the updater trusts: signed documents, the extension release and the
// updater release, laid out as the download server serves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "extcheck/extcheck.hpp"
#include "tools/keyfile.hpp"

namespace morvika::maker {

// "1", "1.2", "1.2.3" or "1.2.3.4", each part at most 65535: the versions Chrome loads.
bool valid_extension_version(std::string_view v);
// One or more dot-separated runs of digits.
bool valid_updater_version(std::string_view v);
// A file name the download address can carry as it is: letters, digits, ".", "_", "-", "+".
bool safe_file_name(std::string_view name);

// The platform keys of the updater manifest.
bool known_platform(std::string_view key);

struct ExtRelease {
  std::filesystem::path zip;
  std::string version;
  std::string min_version;
  std::vector<std::string> notes;
  std::string released_at;
  // Patches to this release from as many of the latest earlier releases.
  int patches = 3;
  int rollout = 100;  // the share of installs, in percent, that take it now
};

struct UpdaterRelease {
  std::string version;
  // platform key → file
  std::vector<std::pair<std::string, std::filesystem::path>> assets;
  std::vector<std::string> notes;
  std::string released_at;
};

struct Written {
  std::vector<std::filesystem::path> files;  // in the order written
  std::string document;                      // the signed JSON
  bool unchanged = false;      // the release was published before with these bytes: nothing written
  std::string released_at;     // the time a re-signed document now carries
  std::string reload_warning;  // see reload_warning(); "" when the worker can reload
};

// Signs doc and writes doc + ".sig".
Result<std::filesystem::path> SignFile(const SigningKey& key, const std::filesystem::path& doc);

// The refusal of a release the browser would not load, naming the rule it breaks.
Error browser_refusal(std::string_view what, const extcheck::Problem& p);

// Checks the archive as every updater would (size cap, safe unpacking within the budget,
// the extension root, the identity marker, the exact version, every rule of the browser's
// load), then writes out/downloads/<zip name>, its index (out/downloads/<zip name>.index,
// where every file is an entry of its own, stored or deflated), a patch to it from each of
// the latest r.patches releases published into out before
// (out/downloads/patches/<from>-to-<version>.patch, where the patch is less than half the
// zip), a copy of the zip for later patches (out/releases/<version>.zip, their order in
// out/releases/order.txt), and out/downloads/latest.json with the tree digest, the patches
// and the index, and its signature, in that order (see write_all in publish.cpp).
// A file of the release already published with other bytes (the same version again, or a zip
// name used before) is refused and nothing is written; the same bytes again write nothing
// while latest.json announces them, and are refused when it announces a higher version.
Result<Written> PublishExt(const SigningKey& key, const ExtRelease& r,
                           const std::filesystem::path& out);

// Checks each asset's form for its platform, copies it under
// out/downloads/updater/<version>/, and writes out/downloads/updater.json and its signature.
Result<Written> PublishUpdater(const SigningKey& key, const UpdaterRelease& r,
                               const std::filesystem::path& out);

// The furthest ahead of the maker's clock a document may be dated: a document dated in the
// future would hold back the releases after it.
inline constexpr std::chrono::minutes kMostAheadOfClock{5};

// Signs the published document out/downloads/<doc> ("latest.json" or "updater.json") again
// with releasedAt set to released_at, which must be later than the document's own, unless
// the document's own lies more than kMostAheadOfClock ahead of now (it was wrongly dated).
// An empty released_at takes now, or a second after the document's own time where the clock
// has not passed it yet and that second lies within kMostAheadOfClock of now;
// the rest of the document stays as it is. The document must verify with this key first, so only a
// genuine release is carried forward. Updaters refuse documents older than the newest they
// have seen, and builds with a maximum document age refuse stale ones: re-signing the current
// release regularly keeps it acceptable.
Result<Written> Resign(const SigningKey& key, const std::filesystem::path& out,
                       std::string_view doc, std::string_view released_at,
                       std::chrono::system_clock::time_point now);

// Signs the published out/downloads/latest.json again with "rollout" set to share (0 to
// 100; 0 halts the release) and releasedAt set to released_at, as Resign does (empty: now,
// or a second after the document's own time if that is not past yet); the archive is not
// touched.
Result<Written> SetRollout(const SigningKey& key, const std::filesystem::path& out, int share,
                           std::string_view released_at);

}  // namespace morvika::maker
