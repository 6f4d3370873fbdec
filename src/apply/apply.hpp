// Updating all folders of a run from one verified release.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apply/copy.hpp"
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
};

std::vector<Outcome> UpdateAll(std::stop_token stop, net::Client& client,
                               const manifest::ExtRelease& release,
                               const std::vector<std::string>& folders, const std::string& dataDir,
                               bool force, FS* writer, std::function<base::TimePoint()> clock,
                               bool autoUpdate, std::string_view goos);

// writer (null: OSFS) writes the new version; others (null: OSFS) every other write of the
// change: the backup, the record of intent and a restore. With move, root's files are moved
// into folder where they can be (root is used up: the last folder of a run).
std::optional<Error> applyOne(const std::string& root, const std::string& folder,
                              const std::string& dataDir, FS* writer, std::string_view goos,
                              FS* others = nullptr, bool move = false);

// Whether a change of folder did not finish and its folder still waits to be put back.
bool Unsettled(const std::string& dataDir, const std::string& folder, std::string_view goos);

// A failure of staging the release as each folder reports it: a full disk (or quota) is a
// write failure, whichever step met it, never a network or verification fault.
Error stagingFailure(const Error& e);

std::optional<Error> classify(std::string_view goos, const std::optional<Error>& err);

// "", "verify-failed", "network-error", "needs-permission" or "write-failed".
std::string ResultOf(const std::optional<Error>& err);

}  // namespace morvika::apply
