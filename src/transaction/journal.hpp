// Changes of an extension folder as transactions. Before the first write into a folder, a
// small record naming the folder and its backup slot is made durable in the data directory
// ("journal/<slot name>.json"); it is removed once the folder is whole again. Whoever finds a
// record puts that folder back from its slot first, and a slot named by a record is never
// replaced: after a crash or a power cut the folder ends either at the new version or at the
// old one, and the slot always holds a complete good copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "transaction/folder.hpp"

namespace morvika::transaction {

struct Intent {
  std::string Dir;    // the extension folder: an absolute, clean path
  std::string Id;     // its identity when the change began (sys::identity_of)
  std::string Slot;   // its backup slot
  std::string Phase;  // "update" or "rollback"
  std::string From;   // the version before the change
  std::string To;     // the version the change aims at
};

// Makes the record of intent durable before the folder is touched. A folder that is not an
// absolute path, or that does not exist, is refused.
Result<void> Begin(std::string_view dataDir, const Intent& intent, sys::Files& w);
// Removes the record: the folder is whole again.
Result<void> Finish(std::string_view dataDir, const std::string& slot);
// Whether a record names slot: its folder may be half changed.
bool Pending(std::string_view dataDir, const std::string& slot);

// The records left by changes that did not finish, in name order. A record that cannot be
// read still names its slot, which therefore stays protected; it is reported with an error.
struct Unfinished {
  Intent intent;
  std::optional<Error> err;
};
std::vector<Unfinished> Records(std::string_view dataDir);

// Puts the folder of a record back from its slot (a restore can always be run again) and
// removes the record. A failure keeps the record, so the next run tries again. Nothing is
// written, and the record stays, while the folder is missing or is not the folder the change
// began in (another identity), or the slot is not what was backed up (Check), unless the
// folder already holds one whole version: the backed-up one or the one the update wrote. A
// record whose folder is not an absolute path is never acted on.
Result<void> Settle(std::string_view dataDir, const Intent& intent, sys::Files* w = nullptr);

// The slot a rollback of folder restores from: its own, or where it has none yet, the slot of
// the letter-case-folded key earlier versions used for every system.
std::string RollbackSlot(std::string_view dataDir, std::string_view folder, std::string_view goos);

// Restores folder from its backup as one transaction. Sentinel::no_backup, unwrapped, when
// there is no usable backup; the folder is then not touched, nor when the slot was changed
// since the backup, the folder is missing, or a change of it still waits to be settled.
// With kept, the files the update added that the person has changed since stay, named there.
Result<void> Rollback(const std::string& folder, std::string_view dataDir, std::string_view goos,
                      sys::Files* w = nullptr, std::vector<std::string>* kept = nullptr);

}  // namespace morvika::transaction
