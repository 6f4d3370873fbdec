/*
 * POSIX versions of the file helpers, built on open, read, write, rename, unlink and mkdir so that
 * each failure keeps errno as the Error code, with the operation and path as context. read_file
 * and write_file loop until every byte has moved and retry after signal interruptions.
 * replace_file writes a temporary file and renames it over the target, and make_dirs creates the
 * path one separator at a time.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvika::base {

namespace {

// Must be called before anything that could change errno, such as close.
Error sys(std::string_view op, const fs::path& path) {
  return Error::errno_error(std::string(op) + " " + path.string());
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sys("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which could overwrite errno.
      Error e = sys("read", path);
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  // mode applies only when the file is created, reduced by the umask. An existing file keeps its
  // permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sys("open", path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may move fewer bytes than asked, so the loop resumes from done until every byte is
    // written.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sys("write", path);
      ::close(fd);
      return fail(std::move(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write failure, so its result is checked.
  if (::close(fd) != 0) return fail(sys("close", path));
  return {};
}

Result<void> replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  if (auto r = write_file(tmp, bytes, mode); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // rename replaces path in one step, so readers see either the old content or the new, never a
  // partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Error::errno_error("rename " + tmp.string() + " " + path.string());
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  return {};
}

Result<void> make_dirs(const fs::path& dir) {
  // Each missing folder is made with 0755 (std::filesystem would use 0777).
  const std::string full = dir.string();
  if (full.empty())
    return fail(Error::os(std::make_error_code(std::errc::no_such_file_or_directory), "mkdir "));
  struct stat st {};
  // An existing directory returns at once, without any mkdir.
  if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // i stops at each separator and at the end. For "/a/b" it tries "/a" and then "/a/b", and
  // starting at 1 skips the root "/".
  for (std::size_t i = 1; i <= full.size(); ++i) {
    if (i != full.size() && full[i] != '/') continue;
    if (full[i - 1] == '/') continue;  // a repeated or final separator
    const std::string prefix = full.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    // EEXIST is accepted only when the existing entry is a directory. A file in the way fails with
    // the EEXIST code.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(Error::os(std::error_code(err, std::generic_category()), "mkdir " + full));
  }
  return {};
}

Result<void> remove_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sys("remove", path));
  return {};
}

Result<void> remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // A missing tree is success, and any other failure keeps the code from std::filesystem.
  if (ec && !is_not_found(ec)) return fail(Error::os(ec, "remove " + path.string()));
  return {};
}

}  // namespace morvika::base
