// The one way a file is published whole: its bytes go to a temporary sibling of this
// writer's own (created exclusively), which is flushed to stable storage, closed and renamed
// over the target, and the target's folder is flushed where the system needs that. Readers
// see the old file or the new one, never a half one; of two writers the later complete
// write wins. A step that fails, or a writer dropped before commit, leaves nothing behind:
// the temporary file is removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::sys {

class AtomicFile {
 public:
  // How the temporary file's permission is set: mode less the umask as it is created, or
  // mode itself once it is written.
  enum class Perm { less_umask, exact };

  // Creates the temporary sibling of path (unique_sibling(path, suffix)) for writing.
  static Result<AtomicFile> open(const std::string& path, unsigned mode = 0644,
                                 std::string_view suffix = ".tmp", Perm perm = Perm::less_umask);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // Appends bytes to the temporary file.
  Result<void> write(std::string_view bytes);
  // Appends the bytes of the file at from, read in pieces.
  Result<void> copy_from(const std::string& from);
  // Flushes the temporary file to stable storage, closes it and gives it its permission.
  Result<void> flush();
  // flush, then the rename over the target and the folder's flush; temporary files that
  // killed writers left beside the target (with the same suffix) are swept up.
  Result<void> commit();
  // flush, then hands the temporary file to a caller that puts it in place itself (the
  // installed copy, which moves a running program aside first): it is no longer removed
  // here. Its path.
  Result<std::string> release();

  const std::string& temp_path() const { return tmp_; }

 private:
  AtomicFile(std::string path, std::string tmp, std::string suffix, unsigned mode, Perm perm,
             std::intptr_t handle)
      : path_(std::move(path)),
        tmp_(std::move(tmp)),
        suffix_(std::move(suffix)),
        mode_(mode),
        perm_(perm),
        handle_(handle) {}
  // Fails with err after removing the temporary file; the first error is the one returned.
  Result<void> abandon(Error err);
  void close_quietly();

  std::string path_;
  std::string tmp_;
  std::string suffix_;
  unsigned mode_ = 0644;
  Perm perm_ = Perm::less_umask;
  std::intptr_t handle_ = -1;  // the open temporary file: a descriptor, or a Windows HANDLE
  bool flushed_ = false;
  bool done_ = false;  // committed, released or abandoned: nothing left to remove
};

}  // namespace morvika::sys
