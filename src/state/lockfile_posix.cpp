#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "state/lockfile.hpp"

namespace morvika::state {

Result<Moved> moveNoReplace(const std::string& from, const std::string& to) {
  // A hard link never replaces what it would be created over.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Moved::moved;
  }
  if (errno == EEXIST) return Moved::exists;
#ifdef __linux__
  // File systems without hard links (FAT, some network shares) may still rename without
  // replacing.
  if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return Moved::moved;
    }
    if (errno == EEXIST) return Moved::exists;
  }
#endif
  return base::fail(Error::errno_error(fmt::format("rename {} {}", from, to)));
}

LockSteps::LockSteps(const std::string& dataDir) {
  const int fd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);  // a file system without locks: go on unguarded
    return;
  }
  held_ = fd;
}

LockSteps::~LockSteps() {
  if (held_ >= 0) ::close(static_cast<int>(held_));  // closing drops the lock
}

}  // namespace morvika::state
