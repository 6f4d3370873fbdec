// Backup, overwrite and restore of an extension folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sys/files.hpp"
#include "sys/fs.hpp"

namespace morvika::transaction {

// Relative paths Overwrite writes after all others, in order.
extern const std::vector<std::string> lastFiles;

// The backup slot of folder: data directory/"backup"/key, the key taken from the cleaned
// path, lower-cased only where goos folds letter case ("windows", "darwin").
std::string BackupDir(std::string_view dataDir, std::string_view folder, std::string_view goos);

struct FileList {
  std::vector<std::string> files;  // relative, "/"-separated, byte-wise sorted
  std::optional<Error> err;        // the first walk error
};
FileList regularFiles(const std::string& root);

Result<void> copyFile(const std::string& source, const std::string& destination,
                      sys::Files& writer);

// The file at the top of a slot that says what the slot holds: each backed-up file's size and
// SHA-256 as the backup found it, and the files of the release the update writes into the
// folder. A slot shares its files with the folder by hard link where it can, so a program that
// writes into a folder's file in place changes the slot too: a restore first checks the slot
// against this record and never restores a slot that no longer matches it.
inline constexpr std::string_view kSlotIndex = "morvika-backup.json";
using Sums = std::map<std::string, sys::Digest>;  // relative "/"-separated path → digest
struct SlotIndex {
  std::string id;  // the folder's identity when it was backed up (sys::identity_of)
  Sums files;      // the folder's regular files when it was backed up
  Sums release;    // what the update writes: a restore removes those the folder did not hold
  // The folder's files when it was backed up that were known as its release's, with the
  // bytes that release gave them: a later release that lacks them takes them away, also
  // after this update failed or was rolled back.
  Sums owned;
};
Result<SlotIndex> ReadIndex(const std::string& slot);
// The sums of the regular files below root.
Result<Sums> SumsOf(const std::string& root);
// Whether every file the index names is in the slot with its recorded bytes, and every name
// it holds is a plain relative name inside the folder (safePath); else an error naming the
// first name that is not, or the first file that is missing or changed.
Result<void> Check(const std::string& slot, const SlotIndex& index);
// Whether folder holds every file of sums (but the status file) with the recorded bytes, each
// under a plain relative name.
bool Holds(const std::string& folder, const Sums& sums);

// The slot holds the folder's regular files and its links (as links), and is replaced only
// once the new copy, with its index, is complete and durable. Files are kept by hard link
// where the system allows one: nothing this program writes into a folder changes a file in
// place (see Overwrite), so the slot's names keep the old bytes unless another program writes
// into them, which the index shows. Elsewhere they are copied. release is what the update
// writes (SumsOf the new version), recorded in the index as the update's files; known is
// what is known of the folder's own release (see SlotIndex::owned): the files that still
// hold those bytes are recorded as owned.
Result<void> Backup(const std::string& folder, const std::string& slot,
                    sys::Files* writer = nullptr, const Sums& release = {}, const Sums& known = {});
// Puts the files of root into folder, "manifest.json" last. Each file is written beside its
// place and renamed over it, never rewritten in place while another name (a backup) shares
// it; a file whose bytes are already there is left alone. With move, root's files are
// renamed into folder where they can be, and root is used up. The files of drop (relative,
// "/"-separated: files the release the folder held owned and this one lacks) are removed
// after the others are written and before the files that name the new version, with the
// folders they leave empty; the backup holds them, so a restore brings them back.
Result<void> Overwrite(const std::string& root, const std::string& folder, sys::Files* writer,
                       bool move = false, const std::vector<std::string>& drop = {});
// Sentinel::no_backup, unwrapped, when the slot holds no usable backup; an error and an
// untouched folder when the slot was changed since the backup (Check). Each file is linked
// (or, where no link can be made, copied) beside its place and renamed over it, so a write
// that fails leaves the old file whole and a restore needs no room for a second copy. Of the
// folder's other files only those the update wrote are removed: the person's own stay.
Result<void> Restore(const std::string& slot, const std::string& folder,
                     sys::Files* writer = nullptr);
// Restore from a slot already checked against index. Every file the update added goes, unless
// kept is given: then one that no longer holds the bytes the update wrote (the person edited
// it since) stays, named in kept. Only a completed update's files may be judged so: a change
// broken off may have left an added file half written.
Result<void> RestoreChecked(const std::string& slot, const SlotIndex& index,
                            const std::string& folder, sys::Files* writer = nullptr,
                            std::vector<std::string>* kept = nullptr);
// Moves a slot left between the two renames of Backup back into place, and clears what a
// finished or broken-off Backup left beside it.
Result<void> SettleSlot(const std::string& slot);
// Whether the slot holds a usable backup: an index and a manifest with the extension's
// marker. A slot made before slots had an index cannot be checked and is not used.
bool Usable(const std::string& slot);

}  // namespace morvika::transaction
