#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/wide_windows.hpp"
#include "state/lockfile.hpp"

namespace morvika::state {

Result<Created> createExclusive(const std::string& path, std::string_view content) {
  int fd = -1;
  const errno_t rc = ::_wsopen_s(&fd, base::widen(path).c_str(),
                                 _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                 _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (rc != 0) {
    if (rc == EEXIST) return Created::exists;
    return base::fail(Error::os(std::error_code(rc, std::generic_category()), "open " + path));
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const int n = ::_write(fd, content.data() + done, static_cast<unsigned>(content.size() - done));
    if (n <= 0) break;  // the lock is held all the same
    done += static_cast<std::size_t>(n);
  }
  ::_close(fd);
  return Created::created;
}

}  // namespace morvika::state
