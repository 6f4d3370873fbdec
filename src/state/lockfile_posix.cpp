/*
 * Carries out the POSIX side of the run lock. moveNoReplace tries a hard link and then, on Linux,
 * renameat2 with RENAME_NOREPLACE, and reports unsupported when the file system allows neither.
 * LockSteps takes a blocking flock on the data folder for the length of one step. HeldFile opens
 * or exclusively creates a file and keeps a non-blocking OFD or flock lock on it until its
 * descriptor closes. lockHolder probes that lock from a fresh open, so a HeldFile of this same
 * process counts as another holder.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include "base/trim.hpp"
#include "state/lockfile.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

// Errors with which link or renameat2 refuse for lack of support rather than because of the paths;
// moveNoReplace then tries its next way, or reports unsupported, instead of failing.
bool noLinkOrNoReplace(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EINVAL;
}

// Takes kind's exclusive lock on fd without waiting.
bool lockFd(int fd, OsLock kind) {
#ifdef F_OFD_SETLK
  // l_start and l_len stay zero, which covers the whole file however far it grows; F_OFD_SETLK
  // fails at once instead of waiting when another open file holds a conflicting lock.
  if (kind == OsLock::ofd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  }
#endif
  (void)kind;
  // Without F_OFD_SETLK the kind is ignored and every lock is a flock.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

OsLock defaultOsLock() {
#ifdef F_OFD_SETLK
  return OsLock::ofd;
#else
  return OsLock::flock;
#endif
}

Result<Moved> moveNoReplace(const std::string& from, const std::string& to) {
  // A hard link never replaces what it would be created over.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return Moved::moved;
  }
  // EEXIST means something is at to already; from keeps its name.
  if (errno == EEXIST) return Moved::exists;
  if (!noLinkOrNoReplace(errno)) {
    return base::fail(Error::errno_error(fmt::format("rename {} {}", from, to)));
  }
#ifdef __linux__
  // File systems without hard links (FAT, some network shares) may still rename without
  // replacing.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Moved::moved;
  }
  if (errno == EEXIST) return Moved::exists;
  if (!noLinkOrNoReplace(errno)) {
    return base::fail(Error::errno_error(fmt::format("rename {} {}", from, to)));
  }
#endif
  // Reached when link failed for lack of support, and on Linux only once renameat2 did too; from
  // has not moved.
  return Moved::unsupported;
}

LockSteps::LockSteps(const std::string& dataDir) {
  // O_DIRECTORY makes the open fail on anything but a folder, and such a failure leaves the steps
  // unguarded.
  const int fd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Waits as long as another run holds the folder's lock; a signal that interrupts the wait only
  // restarts it.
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

HeldFile::~HeldFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));  // closing drops the lock
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

HeldFile HeldFile::lock(const std::string& path, OsLock kind) {
  HeldFile h;
  // O_NOFOLLOW makes a symbolic link at path fail to open. The descriptor is kept even when the
  // lock is refused, and is closed with the object.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return h;
  h.fd_ = fd;
  h.locked_ = lockFd(fd, kind);
  return h;
}

Result<HeldFile> HeldFile::create(const std::string& path, OsLock kind) {
  HeldFile h;
  // O_EXCL with O_NOFOLLOW fails on anything already at path, a dangling link included, so of two
  // racing creators only one succeeds.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(Error::errno_error("open " + path));
  h.fd_ = fd;
  h.locked_ = lockFd(fd, kind);
  (void)::fchmod(fd, 0644);  // as the other state files, whatever the umask
  return h;
}

bool HeldFile::write(std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    // Each pwrite goes to offset done, independent of the file position, so a partial write
    // resumes where it stopped; a write of zero bytes counts as failure so the loop cannot spin.
    const ssize_t n = ::pwrite(static_cast<int>(fd_), content.data() + done, content.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Holder lockHolder(const std::string& path, OsLock kind) {
  // O_NONBLOCK keeps the open itself from waiting, and a symbolic link at path fails to open and
  // so gives unknown.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Holder::unknown;
  Holder out = Holder::unknown;
#ifdef F_OFD_GETLK
  // F_OFD_GETLK asks whether a write lock on the whole file could be placed; l_type comes back
  // F_UNLCK when nothing conflicts. The probe is a new open file, so a lock held through a
  // HeldFile in this same process reads as held.
  if (kind == OsLock::ofd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0)
      out = fl.l_type == F_UNLCK ? Holder::free : Holder::held;
    ::close(fd);
    return out;
  }
#endif
  (void)kind;
  // A shared flock of our own is refused exactly while another open file holds the
  // exclusive one; closing drops ours again.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    out = Holder::free;
  } else if (errno == EWOULDBLOCK) {
    // Any other flock error, such as a file system without locks, leaves unknown.
    out = Holder::held;
  }
  ::close(fd);
  return out;
}

std::string hostName() {
  char name[256] = {};
  // One byte is held back so name stays zero-terminated even when a long name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string bootId() {
#ifdef __linux__
  // White space around the id, such as a line end, is trimmed; a failed read gives an empty
  // string.
  auto id = sys::read_file("/proc/sys/kernel/random/boot_id", 4096);
  return id ? std::string(base::trim_space(*id)) : std::string();
#elif defined(__APPLE__)
  char uuid[64] = {};
  std::size_t size = sizeof uuid - 1;
  // size is one less than the buffer, so the last byte stays zero.
  if (::sysctlbyname("kern.bootsessionuuid", uuid, &size, nullptr, 0) != 0) return "";
  return uuid;
#else
  return "";
#endif
}

}  // namespace morvika::state
