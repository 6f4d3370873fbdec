// Status queries and permission bits on POSIX systems.
#include <sys/stat.h>

#include "sys/fs.hpp"

namespace morvika::sys {

Result<std::optional<Stat>> stat_of(const std::string& path, bool follow) {
  struct stat st {};
  // Any failure, a missing path included, gives an empty optional rather than an error; follow
  // picks stat, which reports a link's target, or lstat, which reports the link itself.
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  Stat out;
  out.kind = S_ISREG(st.st_mode)   ? Kind::regular
             : S_ISDIR(st.st_mode) ? Kind::directory
             : S_ISLNK(st.st_mode) ? Kind::link
                                   : Kind::other;
  // Keeps the permission bits with the setuid, setgid and sticky bits, and drops the file type.
  out.perm = st.st_mode & 07777;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return out;
}

Result<void> set_perm(const std::string& path, unsigned perm) {
  if (::chmod(path.c_str(), perm) != 0) return base::fail(Error::errno_error("chmod " + path));
  return {};
}

}  // namespace morvika::sys
