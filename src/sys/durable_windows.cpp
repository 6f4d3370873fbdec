// The durable-write helpers on Windows. Folders need no flush of their own here: NTFS
// journals its metadata, and renames are written through.
#include <windows.h>

#include "sys/durable.hpp"
#include "sys/durable_detail.hpp"
#include "sys/fs.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::sys {

namespace {

Error sys(std::string_view op, const std::string& path) {
  return Error::os(last_win_error(), std::string(op) + " " + path);
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Refuses a link at path as POSIX's O_NOFOLLOW does.
Result<void> refuse_link(const std::string& path) {
  // Any kind other than link passes; a failure of kind_of itself is returned.
  if (MORVIKA_TRY(kind_of(path)) != Kind::link) return {};
  // This is the error code POSIX gives for O_NOFOLLOW on a link, so callers see one error on both
  // systems.
  return base::fail(
      Error::os(std::make_error_code(std::errc::too_many_symbolic_link_levels), "open " + path));
}

}  // namespace

Result<void> write_file_here(const std::string& path, std::string_view bytes, unsigned mode) {
  MORVIKA_TRY(refuse_link(path));
  return write_file(path, bytes, mode);
}

Result<void> copy_file_here(const std::string& from, const std::string& path, unsigned mode) {
  MORVIKA_TRY(refuse_link(from));
  // The whole source is read into memory and then written, rather than copied by the kernel.
  const std::string bytes = MORVIKA_TRY(read_file(from));
  return write_file_here(path, bytes, mode);
}

Result<void> hard_link(const std::string& from, const std::string& path) {
  return base::fail(Error::os(std::make_error_code(std::errc::operation_not_supported),
                              "link " + from + " " + path));
}

bool same_bytes(const std::string& a, const std::string& b) {
  auto x = read_file(a);
  auto y = read_file(b);
  // A failed read of either file gives false; otherwise the full contents are compared.
  return x && y && *x == *y;
}

Result<void> rename_over(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::fail(sys("rename " + from, to));
  }
  return {};
}

Result<void> sync_path(const std::string& path) {
  const Kind kind = MORVIKA_TRY(kind_of(path));
  // Folders and links are passed over: folders need no flush here, and a link is not followed.
  if (kind != Kind::regular) return {};
  // Opened for writing because FlushFileBuffers needs write access; the sharing flags let it open
  // a file another program has open, unless that program denies write sharing.
  Handle f{::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return base::fail(sys("open", path));
  if (!::FlushFileBuffers(f.h)) return base::fail(sys("flush", path));
  return {};
}

Result<void> remove_link(const std::string& path) {
  const std::wstring w = widen(path);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  // When the attributes cannot be read, the path is treated as a file and DeleteFileW reports the
  // failure.
  const bool dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  // A folder link or junction goes with RemoveDirectoryW, which removes the link only.
  if (dir ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str())) return {};
  return base::fail(sys("remove", path));
}

namespace detail {

Result<bool> sync_file_system(const std::string&) {
  // False makes sync_tree flush file by file.
  return false;
}

}  // namespace detail

}  // namespace morvika::sys
