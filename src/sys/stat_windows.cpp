// Status queries and permission bits on Windows, through the wide-character C runtime.
#include <windows.h>

#include "sys/fs.hpp"
#include "sys/posix_windows.hpp"  // last: stat as the wide-character C runtime's

namespace morvika::sys {

Result<std::optional<Stat>> stat_of(const std::string& path, bool follow) {
  // The C runtime's stat follows links here: a link is told by its reparse attribute first.
  if (!follow && MORVIKA_TRY(kind_of(path)) == Kind::link) return Stat{Kind::link, 0, 0};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Stat out;
  out.kind = (st.st_mode & _S_IFMT) == _S_IFREG   ? Kind::regular
             : (st.st_mode & _S_IFMT) == _S_IFDIR ? Kind::directory
                                                  : Kind::other;
  out.perm = st.st_mode & 07777;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return out;
}

Result<void> set_perm(const std::string&, unsigned) {
  return {};
}

}  // namespace morvika::sys
