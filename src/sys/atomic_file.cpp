// What publishing a file whole is the same on every system.
#include "sys/atomic_file.hpp"

#include "sys/fs.hpp"

namespace morvika::sys {

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      suffix_(std::move(other.suffix_)),
      mode_(other.mode_),
      perm_(other.perm_),
      handle_(other.handle_),
      flushed_(other.flushed_),
      done_(other.done_) {
  // The moved-from writer keeps no handle and counts as done, so its destructor neither closes the
  // handle nor removes the temporary file, which now belongs to the new object.
  other.handle_ = -1;
  other.done_ = true;
}

AtomicFile::~AtomicFile() {
  if (done_) return;
  close_quietly();
  (void)remove_file(tmp_);
}

Result<void> AtomicFile::abandon(Error err) {
  close_quietly();
  (void)remove_file(tmp_);
  done_ = true;
  return base::fail(std::move(err));
}

Result<std::string> AtomicFile::release() {
  MORVIKA_TRY(flush());
  // Done is set before the path is handed back, so the destructor never deletes a temporary file
  // the caller now owns.
  done_ = true;
  return tmp_;
}

Result<void> replace_file(const std::string& path, std::string_view bytes, unsigned mode) {
  AtomicFile file = MORVIKA_TRY(AtomicFile::open(path, mode));
  MORVIKA_TRY(file.write(bytes));
  return file.commit();
}

}  // namespace morvika::sys
