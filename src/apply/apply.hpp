// Updating all folders of a run from one verified release.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apply/copy.hpp"
#include "apply/leftover.hpp"
#include "apply/version.hpp"
#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "manifest/release.hpp"
#include "net/http.hpp"

namespace morvika::apply {

struct Outcome {
  std::string Dir;
  std::string From;
  std::string To;
  ::morvika::apply::Action Action = ::morvika::apply::Action::Update;
  std::optional<Error> Err;
  std::string Result;
  // The change failed and the folder could not be put back: it may hold a mix of versions
  // until a later run restores it from its backup.
  bool Unrestored = false;
  // A rollback kept these files the update had added, because the person changed them since.
  std::vector<std::string> Kept;
  // Why a folder that needs the release was left as it is (Result "update-held"): "rollout"
  // (this install's turn in a staged release has not come), "bad" (the release failed to
  // load in the browser here before) or "browser" (a profile's browser is older than the
  // release's minimum, Browser and Needs); empty otherwise.
  std::string Held;
  std::string Browser;
  std::string Needs;
};

// What this install may take of a release besides its version.
struct Policy {
  bool inRollout = true;  // the install's turn in a staged release has come
  bool bad = false;       // the release failed to load in the browser here before
  // The oldest browser version the profiles that load folder recorded; empty when none did.
  std::function<std::string(const std::string& folder)> browserVersion;
};

// The install's place in the staged release of version, 0 to 9999: the same for every share,
// different for each release.
int RolloutPlace(std::string_view installID, std::string_view version);
// Whether the install takes the release at share percent now.
bool InRollout(std::string_view installID, std::string_view version, std::int64_t share);

std::vector<Outcome> UpdateAll(std::stop_token stop, net::Client& client,
                               const manifest::ExtRelease& release,
                               const std::vector<std::string>& folders, const std::string& dataDir,
                               bool force, FS* writer, std::function<base::TimePoint()> clock,
                               bool autoUpdate, std::string_view goos, const Policy& policy = {});

// writer (null: OSFS) writes the new version; others (null: OSFS) every other write of the
// change: the backup, the record of intent and a restore. With move, root's files are moved
// into folder where they can be (root is used up: the last folder of a run). release is
// SumsOf(root) where the caller has it already (null: taken here). The files the release
// the folder held owned and this one lacks leave the folder in the same change (see
// SortBeyond; removed is what the patch root was made from names, if any); the folder as it
// will be is checked as the browser loads it before anything is written, and a file that
// stays and would make the browser refuse it fails the change (verify) naming that file.
std::optional<Error> applyOne(const std::string& root, const std::string& folder,
                              const std::string& dataDir, FS* writer, std::string_view goos,
                              FS* others = nullptr, bool move = false,
                              const Sums* release = nullptr, const Removed* removed = nullptr);

// Whether a change of folder did not finish and its folder still waits to be put back.
bool Unsettled(const std::string& dataDir, const std::string& folder, std::string_view goos);

// A failure of staging the release as each folder reports it: a full disk (or quota) is a
// write failure, whichever step met it, never a network or verification fault.
Error stagingFailure(const Error& e);

std::optional<Error> classify(std::string_view goos, const std::optional<Error>& err);

// "", "verify-failed", "network-error", "needs-permission" or "write-failed".
std::string ResultOf(const std::optional<Error>& err);

}  // namespace morvika::apply
