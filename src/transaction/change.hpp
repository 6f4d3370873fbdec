// The change of one extension folder from a staged release, as one crash-safe transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "transaction/folder.hpp"
#include "transaction/leftover.hpp"

namespace morvika::transaction {

// writer (null: sys::os_files) writes the new version; others (null: sys::os_files) every other
// write of the change: the backup, the record of intent and a restore. With move, root's files are
// moved into folder where they can be (root is used up: the last folder of a run). release is
// SumsOf(root) where the caller has it already (null: taken here). The files the release
// the folder held owned and this one lacks leave the folder in the same change (see
// SortBeyond; removed is what the patch root was made from names, if any); the folder as it
// will be is checked as the browser loads it before anything is written, and a file that
// stays and would make the browser refuse it fails the change (verify) naming that file.
std::optional<Error> applyOne(const std::string& root, const std::string& folder,
                              const std::string& dataDir, sys::Files* writer, std::string_view goos,
                              sys::Files* others = nullptr, bool move = false,
                              const Sums* release = nullptr, const Removed* removed = nullptr);

// Whether a change of folder did not finish and its folder still waits to be put back.
bool Unsettled(const std::string& dataDir, const std::string& folder, std::string_view goos);

// err as a change of a folder reports it: a failure without one of the sentinels is a
// write failure, and on "darwin" a refused access asks for permission.
std::optional<Error> classify(std::string_view goos, const std::optional<Error>& err);

// "", "verify-failed", "network-error", "needs-permission" or "write-failed".
std::string ResultOf(const std::optional<Error>& err);

}  // namespace morvika::transaction
