// Publishing a file whole on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/atomic_file.hpp"
#include "sys/durable.hpp"
#include "sys/fd_posix.hpp"
#include "sys/fs.hpp"

namespace morvika::sys {

namespace {

Error sys(std::string_view op, const std::string& path) {
  return Error::errno_error(std::string(op) + " " + path);
}

// Writes all of bytes to fd, retrying after interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write wrote nothing, so the same bytes are tried again; any other error
      // ends the loop with false.
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops only the bytes written, and the loop goes on until every byte is out.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<AtomicFile> AtomicFile::open(const std::string& path, unsigned mode, std::string_view suffix,
                                    Perm perm) {
  std::string tmp = unique_sibling(path, suffix);
  // O_EXCL makes the create fail rather than open a file already at that name, so no two writers
  // ever share a temporary file; mode is the create mode, so the umask takes its bits away.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::fail(sys("open", tmp));
  return AtomicFile(path, std::move(tmp), std::string(suffix), mode, perm, fd);
}

void AtomicFile::close_quietly() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<void> AtomicFile::write(std::string_view bytes) {
  if (!write_all(static_cast<int>(handle_), bytes)) return abandon(sys("write", tmp_));
  return {};
}

Result<void> AtomicFile::copy_from(const std::string& from) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return abandon(sys("open", from));
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sys("read", from));
    }
    if (n == 0) return {};
    if (!write_all(static_cast<int>(handle_), std::string_view(buf, static_cast<std::size_t>(n))))
      return abandon(sys("write", tmp_));
  }
}

Result<void> AtomicFile::flush() {
  if (flushed_) return {};
  const int fd = static_cast<int>(handle_);
  if (flush_fd(fd) != 0) return abandon(sys("sync", tmp_));
  // The handle is cleared before close so that, if close fails, abandon's close_quietly does not
  // close the same descriptor a second time.
  handle_ = -1;
  if (::close(fd) != 0) return abandon(sys("close", tmp_));
  // Only Perm::exact sets the mode after writing; with less_umask the mode given at creation, less
  // the umask, stands.
  if (perm_ == Perm::exact && ::chmod(tmp_.c_str(), mode_) != 0) return abandon(sys("chmod", tmp_));
  flushed_ = true;
  return {};
}

Result<void> AtomicFile::commit() {
  MORVIKA_TRY(flush());
  // If rename fails, abandon removes the flushed temporary file and the target keeps its old
  // bytes.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    return abandon(Error::errno_error("rename " + tmp_ + " " + path_));
  }
  done_ = true;
  // Some file systems cannot flush a folder; the rename stands all the same.
  const std::string dir = parent_of(path_);
  (void)sync_path(dir.empty() ? "." : dir);
  remove_stale_siblings(path_, suffix_);
  return {};
}

}  // namespace morvika::sys
