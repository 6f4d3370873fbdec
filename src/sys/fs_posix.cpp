#include "sys/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "sys/durable.hpp"
#include "sys/durable_detail.hpp"
#include "sys/fd_posix.hpp"

namespace morvika::sys {

namespace {

Error sys(std::string_view op, const std::string& path) {
  return Error::errno_error(std::string(op) + " " + path);
}

Error too_large(const std::string& path) {
  return Error("read " + path + ": file too large", Sentinel::none,
               std::make_error_code(std::errc::file_too_large));
}

}  // namespace

Result<Kind> kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::missing;
    return base::fail(sys("lstat", path));
  }
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  return Kind::other;
}

Result<std::string> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return base::fail(sys("stat", path));
  }
  return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino));
}

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  // Non-blocking, so opening a FIFO returns at once and fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(sys("open", path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(sys("stat", path));
  if (!S_ISREG(st.st_mode)) return base::fail(Error("read " + path + ": not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return base::fail(too_large(path));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sys("read", path));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit) return base::fail(too_large(path));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Writes all of bytes to fd; the error names path.
Result<void> write_all(int fd, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sys("write", path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

namespace detail {

Result<void> write_whole(const std::string& path, std::string_view bytes, unsigned mode,
                         int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, mode);
  if (fd < 0) return base::fail(sys("open", path));
  if (auto r = write_all(fd, bytes, path); !r) {
    ::close(fd);
    return r;
  }
  if (::close(fd) != 0) return base::fail(sys("close", path));
  return {};
}

}  // namespace detail

Result<void> write_file(const std::string& path, std::string_view bytes, unsigned mode) {
  return detail::write_whole(path, bytes, mode, 0);
}

Result<void> make_dirs(const std::string& dir) {
  // The folder itself first, its parent only when that is missing too: a walk that makes a
  // tree's folders pays one call for each, not one for each component from the root.
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  if (errno == ENOENT) {
    const std::string parent = parent_of(dir);
    if (parent.empty() || parent == dir) return base::fail(sys("mkdir", dir));
    MORVIKA_TRY(make_dirs(parent));
    if (::mkdir(dir.c_str(), 0755) == 0) return {};
  }
  const int made = errno;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    errno = made;
    return base::fail(sys("mkdir", dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::fail(Error::os(std::make_error_code(std::errc::not_a_directory), "mkdir " + dir));
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::fail(sys("remove", path));
  return {};
}

Result<void> remove_all(const std::string& path) {
  // std::filesystem removes a symbolic link itself, never what it points to.
  std::error_code ec;
  fs::remove_all(path_of(path), ec);
  if (ec && !base::is_not_found(ec)) return base::fail(Error::os(ec, "remove " + path));
  return {};
}

namespace detail {

long long process_id() {
  return ::getpid();
}

bool process_running(long long pid) {
  if (pid <= 0) return true;  // not a writer's name: judged by age alone
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace detail

}  // namespace morvika::sys
