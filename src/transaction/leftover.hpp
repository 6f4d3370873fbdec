// The files a folder holds besides the release about to be put into it: those that leave
// with the release the folder held, and those that stay (the person's own, and release files
// the person changed), which the browser then loads beside the new release.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "transaction/folder.hpp"

namespace morvika::transaction {

// The files a patch names as its old release's and not the new one's, and the version it
// starts from: they are the release's in a folder at that version. retired is the signed
// document's list of files earlier releases held and the new one lacks, each with the
// digests it had: such a file with one of those bytes is a release file in any folder.
struct Removed {
  std::string from;
  std::vector<std::string> files;
  std::map<std::string, std::vector<std::string>> retired;
};

struct Beyond {
  std::vector<std::string> drop;  // the old release's files, unchanged: they leave
  std::vector<std::string> stay;  // everything else the new release does not write
  // What is known of the folder's own release: the record's files and bytes, and the
  // bytes of the files the patch names.
  Sums known;
};

// Sorts the regular files of folder that release (the new release's sums) lacks. A file
// leaves when the record of an earlier update of this folder (previous: its slot's index,
// whose "release" lists the files and bytes that update wrote and "owned" those of the
// release before it) holds it with the bytes it still has, or, where that record does not
// know it, when removed names it for the version the folder holds (version). A file also
// leaves when removed's retired list holds its path with the bytes it has now, whatever
// the folder's version. The status file, files changed since the record was made (unless
// their bytes are an earlier release's), and files no release had, stay.
Result<Beyond> SortBeyond(const std::string& folder, const Sums& release,
                          const std::optional<SlotIndex>& previous, const Removed* removed,
                          const std::string& version);

// The message of a folder the browser would refuse for a file that stays in it.
std::string LeftoverRefusal(const std::string& rule, const std::string& file);

}  // namespace morvika::transaction
