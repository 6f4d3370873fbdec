/*
 * Walks a folder tree through open folder handles. list_tree opens root, following a link there,
 * and list_at reads one folder, sorts its entries and recurses into subfolders with openat
 * relative to the parent's handle. Entries go into TreeEntries by the kind readdir reports;
 * fstatat is asked only when that kind is unknown.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "sys/fs.hpp"
#include "sys/tree.hpp"

namespace morvika::sys {

namespace {

Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

// Lists the folder open as fd (taken over and closed here), at path, whose entries are named
// rel + "/" + name in out.
Result<void> list_at(int fd, const std::string& path, const std::string& rel, TreeEntries& out) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return base::fail(Error::errno_error("open " + path));
  }
  // From here the DIR owns fd, so closing it on every return also closes fd.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<std::pair<std::string, Kind>> entries;
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: the end of the listing
    // leaves it zero, while a failure sets it (checked after the loop).
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::other;
    switch (e->d_type) {
      case DT_REG:
        kind = Kind::regular;
        break;
      case DT_DIR:
        kind = Kind::directory;
        break;
      case DT_LNK:
        kind = Kind::link;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // gone since it was listed
          return base::fail(Error::errno_error("lstat " + path + "/" + std::string(name)));
        }
        kind = kind_of_mode(st.st_mode);
        break;
      }
      default:
        break;
    }
    if (kind != Kind::other) entries.emplace_back(name, kind);
  }
  if (errno != 0) return base::fail(Error::errno_error("readdir " + path));
  // Pairs sort by name first, byte-wise, so "B" comes before "a".
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, kind] : entries) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (kind == Kind::regular) {
      out.files.push_back(std::move(child));
    } else if (kind == Kind::link) {
      out.links.push_back(std::move(child));
    } else {
      const std::string sub = path + "/" + name;
      const int cfd =
          ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) return base::fail(Error::errno_error("open " + sub));
      MORVIKA_TRY(list_at(cfd, sub, child, out));
    }
  }
  return {};
}

}  // namespace

Result<void> list_tree(const std::string& root, TreeEntries& out) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::errno_error("open " + root));
  return list_at(fd, root, "", out);
}

}  // namespace morvika::sys
