// The steps of the run lock that differ per system: putting a file in place without ever
// replacing one that is there, keeping the lock's own steps of all runs one at a time, and
// the lock the system keeps on the lock file for as long as its run lives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::state {

// unsupported: the file system can neither link nor rename without replacing (exFAT through
// FUSE refuses both); from stays where it is.
enum class Moved { moved, exists, unsupported };

// Moves the file from to to, unless something (a file, a folder, a link) is at to already;
// then from stays where it is. Of several callers racing for the same to, exactly one moves.
Result<Moved> moveNoReplace(const std::string& from, const std::string& to);

// Held while a run takes, breaks or releases the lock of dataDir, so that no two runs do so at
// the same moment: a run that judged a lock stale cannot remove one that another run took in
// the meantime. The system drops it when the process ends, however it ends, so it never needs
// breaking itself; it is held for the length of one step, never for a run. Where it cannot be
// had (a folder that cannot be opened), the steps go on without it.
class LockSteps {
 public:
  explicit LockSteps(const std::string& dataDir);
  ~LockSteps();
  LockSteps(const LockSteps&) = delete;
  LockSteps& operator=(const LockSteps&) = delete;

 private:
  std::intptr_t held_ = -1;  // the locked folder's descriptor; the mutex's handle on Windows
};

// The kinds of lock a POSIX system keeps on an open file: an open-file-description lock
// (Linux), or a whole-file flock where the kernel has no such lock (macOS). Both belong to the
// open file, not to the process's id, so they hold across process namespaces and are dropped
// when the file is closed or its process ends, however it ends. Windows ignores the kind.
enum class OsLock { ofd, flock };
OsLock defaultOsLock();

// An exclusive lock on an open file, held until this object goes.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;

  // Opens the existing file at path and locks it without waiting; not held() when the file
  // system offers no lock or another open file holds it.
  static HeldFile lock(const std::string& path, OsLock kind = defaultOsLock());
  // Creates path exclusively (failing with std::errc::file_exists when anything is there) and
  // locks it, empty, where the file system offers locks.
  static Result<HeldFile> create(const std::string& path, OsLock kind = defaultOsLock());
  bool held() const { return locked_; }
  // Writes content at the start of the open file; false when that fails.
  bool write(std::string_view content);

 private:
  std::intptr_t fd_ = -1;  // the descriptor; the handle on Windows
  bool locked_ = false;
};

// Whether another open file holds the system's lock on the file at path; unknown when the file
// cannot be opened or its file system keeps no locks.
enum class Holder { held, free, unknown };
Holder lockHolder(const std::string& path, OsLock kind = defaultOsLock());

// This machine's name, and the id of its current boot where the system has one (Linux);
// empty when unknown. The boot id is the same in every container of one kernel.
std::string hostName();
std::string bootId();

}  // namespace morvika::state
