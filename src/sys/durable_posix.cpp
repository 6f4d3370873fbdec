// The durable-write helpers on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/durable.hpp"
#include "sys/durable_detail.hpp"
#include "sys/fd_posix.hpp"

namespace morvika::sys {

namespace {

Error sys(std::string_view op, const std::string& path) {
  return Error::errno_error(std::string(op) + " " + path);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Closes a file just written, reporting what the close reports (a delayed write error).
Result<void> close_out(Fd& out, const std::string& path) {
  const int fd = out.fd;
  // Cleared first, so Fd's destructor does not close the descriptor again after a failed close.
  out.fd = -1;
  if (::close(fd) != 0) return base::fail(sys("close", path));
  return {};
}

}  // namespace

Result<void> write_file_here(const std::string& path, std::string_view bytes, unsigned mode) {
  return detail::write_whole(path, bytes, mode, O_NOFOLLOW);
}

Result<void> copy_file_here(const std::string& from, const std::string& path, unsigned mode) {
  // O_NONBLOCK keeps the open from waiting on a FIFO or device at from; the fstat check below then
  // turns away anything that is not a regular file.
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (in.fd < 0) return base::fail(sys("open", from));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return base::fail(sys("stat", from));
  if (!S_ISREG(st.st_mode)) return base::fail(Error("read " + from + ": not a regular file"));
  // O_TRUNC drops the old bytes so a longer earlier file leaves no tail; O_NOFOLLOW refuses a link
  // at path.
  Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode)};
  if (out.fd < 0) return base::fail(sys("open", path));
#ifdef __linux__
  // Older kernels and some file systems refuse the kernel's copy before copying anything;
  // then the bytes pass through here.
  for (bool first = true;; first = false) {
    // With null offsets both descriptors advance, so each call goes on where the last one stopped,
    // asking for up to 1 GiB at a time.
    const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    // A return of zero means the end of from was reached.
    if (n == 0) return close_out(out, path);
    if (errno == EINTR) continue;
    // These errors on the first call mean the kernel copy is not offered here and nothing has been
    // copied, so the read and write loop below starts from offset zero; after a partial copy they
    // are failures.
    if (first && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                  errno == EPERM)) {
      break;
    }
    return base::fail(sys("copy " + from, path));
  }
#endif
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n == 0) return close_out(out, path);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sys("read", from));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      // An interrupted write is tried again, and a short write goes on from done.
      if (w < 0 && errno != EINTR) return base::fail(sys("write", path));
      if (w > 0) done += w;
    }
  }
}

Result<void> hard_link(const std::string& from, const std::string& path) {
  if (::link(from.c_str(), path.c_str()) != 0) return base::fail(sys("link " + from, path));
  return {};
}

bool same_bytes(const std::string& a, const std::string& b) {
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat sa {
  }, sb{};
  // A missing file, a link (which O_NOFOLLOW refuses) or metadata that cannot be read counts as a
  // difference.
  if (fa.fd < 0 || fb.fd < 0 || ::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  // The same device and inode is one file under two names, so its bytes match without being read.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  // Files that differ mostly differ early: a small first step, then larger ones.
  std::vector<char> x(16 * 1024), y(16 * 1024);
  for (;;) {
    const ssize_t n = ::read(fa.fd, x.data(), x.size());
    if (n < 0) return false;
    std::size_t got = 0;
    // Reads of b fill exactly the n bytes just read from a, so both buffers compare the same span;
    // b ending early gives false.
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::read(fb.fd, y.data() + got, static_cast<std::size_t>(n) - got);
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
    // At the end of a, b must be at its end as well.
    if (n == 0) return ::read(fb.fd, y.data(), 1) == 0;
    // The buffers grow fourfold from 16 KiB: to 64 KiB, then to 256 KiB, where they stay.
    if (x.size() < 256 * 1024) {
      x.resize(x.size() * 4);
      y.resize(x.size());
    }
  }
}

Result<void> rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(sys("rename " + from, to));
  return {};
}

namespace detail {

int flush_fd_with(int fd, int full_command) {
  // The full-flush command is tried first; when it is absent (-1) or refused, fsync runs instead
  // and its result is what counts.
  if (full_command >= 0 && ::fcntl(fd, full_command) != -1) return 0;
  return ::fsync(fd);
}

}  // namespace detail

int flush_fd(int fd) {
#ifdef F_FULLFSYNC
  return detail::flush_fd_with(fd, F_FULLFSYNC);
#else
  return detail::flush_fd_with(fd, -1);
#endif
}

Result<void> sync_path(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return base::fail(sys("open", path));
  if (flush_fd(f.fd) != 0) return base::fail(sys("fsync", path));
  return {};
}

Result<void> remove_link(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::fail(sys("remove", path));
  return {};
}

namespace detail {

Result<bool> sync_file_system(const std::string& path) {
#ifdef __linux__
  // O_DIRECTORY makes the open fail unless path is a folder.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY)};
  if (f.fd < 0) return base::fail(sys("open", path));
  // Since Linux 5.8 a failed write-back of any file there is reported here.
  if (::syncfs(f.fd) != 0) return base::fail(sys("syncfs", path));
  return true;
#else
  (void)path;
  // False tells sync_tree to flush each file itself.
  return false;
#endif
}

}  // namespace detail

}  // namespace morvika::sys
