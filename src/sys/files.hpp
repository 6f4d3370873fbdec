// The write seam for folders a crash or a power cut must not leave half changed: whole files,
// copies, second names, renames, flushes and removals. Everything a change of an extension
// folder writes goes through one of these, so a test can record the writes and drop the ones
// not yet flushed, as a power cut would (tests/support/fake_files.hpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::sys {

class Files {
 public:
  virtual ~Files() = default;
  // Writes the whole file: a new file gets perm less the umask, an existing one is truncated
  // and keeps its permission. Never writes through a link (the caller removes links first).
  virtual Result<void> WriteFile(const std::string& path, std::string_view bytes,
                                 unsigned perm) = 0;
  // Writes a copy of the regular file from at path, like WriteFile (by default with the
  // bytes read here and passed to WriteFile).
  virtual Result<void> Copy(const std::string& from, const std::string& path, unsigned perm);
  // Gives the file at from a second name, path (by default through the operating system,
  // which may refuse).
  virtual Result<void> Link(const std::string& from, const std::string& path);
  // Renames a file over another, or a folder to a free name (by default through the
  // operating system).
  virtual Result<void> Rename(const std::string& from, const std::string& to);
  // Makes everything written below path (a file or a folder tree) durable (by default
  // through the operating system: one flush of the whole tree where it allows that).
  virtual Result<void> Sync(const std::string& path);
  // Makes the entries of folder dir durable (what renames and removals there changed), not
  // the data of its files.
  virtual Result<void> SyncEntries(const std::string& dir);
  // Removes the file (or link) at path, or the folder at path when it is empty; nothing
  // there is success (by default through the operating system).
  virtual Result<void> Remove(const std::string& path);
};

// The operating system's files: whole files and copies written without ever passing through
// a link (write_file_here, copy_file_here), the kernel's copy where it has one.
Files& os_files();

}  // namespace morvika::sys
