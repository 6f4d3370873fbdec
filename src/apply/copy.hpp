// Backup, overwrite and restore of an extension folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvika::apply {

// Writes whole files. Both built-in writers create missing files with perm less the umask
// and truncate existing ones keeping their permission.
class FS {
 public:
  virtual ~FS() = default;
  virtual Result<void> WriteFile(const std::string& path, std::string_view bytes,
                                 unsigned perm) = 0;
};

FS& OSFS();
FS& plainFS();

// Relative paths Overwrite writes after all others, in order.
extern const std::vector<std::string> lastFiles;

std::string BackupDir(std::string_view dataDir, std::string_view folder);

struct FileList {
  std::vector<std::string> files;  // relative, "/"-separated, byte-wise sorted
  std::optional<Error> err;        // the first walk error
};
FileList regularFiles(const std::string& root);

Result<void> copyFile(const std::string& source, const std::string& destination, FS& writer);
Result<void> Backup(const std::string& folder, const std::string& slot);
Result<void> Overwrite(const std::string& root, const std::string& folder, FS* writer);
// Sentinel::no_backup, unwrapped, when the slot holds no usable backup.
Result<void> Restore(const std::string& slot, const std::string& folder);
Result<void> Rollback(const std::string& folder, std::string_view dataDir);

}  // namespace morvika::apply
