// Updating all folders of a run from one verified release.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "extcheck/version.hpp"
#include "feed/release.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"
#include "sys/files.hpp"
#include "sys/world.hpp"
#include "transaction/folder.hpp"
#include "transaction/leftover.hpp"
#include "update/decide.hpp"

namespace morvika::update {

struct Outcome {
  std::string Dir;
  std::string From;
  std::string To;
  ::morvika::update::Action Action = ::morvika::update::Action::Update;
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

// What this install may take of a release besides its version, and who hears how its
// download goes.
struct Policy {
  bool inRollout = true;  // the install's turn in a staged release has come
  bool bad = false;       // the release failed to load in the browser here before
  // The oldest browser version the profiles that load folder recorded; empty when none did.
  std::function<std::string(const std::string& folder)> browserVersion;
  // Told how the release's download goes; empty: nobody is.
  net::Progress progress;
};

// The install's place in the staged release of version, 0 to 9999: the same for every share,
// different for each release.
int RolloutPlace(std::string_view installID, std::string_view version);
// Whether the install takes the release at share percent now.
bool InRollout(std::string_view installID, std::string_view version, std::int64_t share);

// One update run: the release, the folders it goes to, and how.
struct Request {
  feed::ExtRelease release;
  std::vector<std::string> folders;
  std::string data_dir;  // the data folder: staging, backups, intent records
  bool force = false;    // take the release over its own version, and while held
  // Whether automatic updates are on, for the status files.
  bool auto_update = false;
  Policy policy;
};

// Updates every folder of request from its release, one outcome per folder in order. The
// world gives the clock (null: the system's) and the system's name (empty: "windows"); the
// client fetches the release; writer changes the folders (null: the real files).
std::vector<Outcome> UpdateAll(std::stop_token stop, net::Client& client, const sys::World& world,
                               const Request& request, sys::Files* writer = nullptr);

// A failure of staging the release as each folder reports it: a full disk (or quota) is a
// write failure, whichever step met it, never a network or verification fault.
Error stagingFailure(const Error& e);

}  // namespace morvika::update
