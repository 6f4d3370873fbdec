// The byte copy behind copyExe: written under the ".new" name, flushed to stable storage and
// given its permission before anything is renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "selfupdate/internal.hpp"
#include "sys/durable.hpp"

namespace morvika::selfupdate::detail {

namespace {

// Builds an "op path" error from errno, so it must be called straight after the failing call,
// before anything else can change errno.
Error sys(std::string_view op, const std::string& path) {
  return Error::errno_error(std::string(op) + " " + path);
}

// Writes all of bytes, retrying after interruptions.
bool write_all(int fd, const char* bytes, std::size_t n) {
  // A short write moves the pointer on and writes the rest; EINTR retries. Any other error returns
  // false and leaves errno set for the caller's sys().
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Result<void> copyToNew(const std::string& src, const std::string& tmp) {
  // CloseIn closes the source on every return. The output is closed by hand below so that its
  // close result can be checked.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(sys("open", src));
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};

  // O_TRUNC overwrites a file left at tmp. The 0755 given to open is reduced by the umask, which
  // is why chmod sets the exact mode after the copy.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) return base::fail(sys("open", tmp));

  std::optional<Error> err;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sys("read", src);
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf, static_cast<std::size_t>(n))) {
      err = sys("write", tmp);
      break;
    }
  }
  // The sync runs only after a clean copy. close always runs, but its error is kept only when
  // nothing failed earlier, so the first failure is the one reported.
  if (!err && sys::flush_fd(out) != 0) err = sys("sync", tmp);
  if (::close(out) != 0 && !err) err = sys("close", tmp);
  if (!err && ::chmod(tmp.c_str(), 0755) != 0) err = sys("chmod", tmp);
  // Any failure removes the partial tmp file, so only a complete, synced copy with its mode is
  // left under the ".new" name.
  if (err) {
    ::unlink(tmp.c_str());
    return base::fail(std::move(*err));
  }
  return {};
}

}  // namespace morvika::selfupdate::detail
