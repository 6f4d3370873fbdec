// Publishing a file whole on Windows. Folders need no flush of their own here: NTFS journals
// its metadata, and the rename is written through. Windows has no permission bits to set.
#include <windows.h>

#include <vector>

#include "sys/atomic_file.hpp"
#include "sys/fs.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::sys {

namespace {

Error sys(std::string_view op, const std::string& path) {
  return Error::os(last_win_error(), std::string(op) + " " + path);
}

HANDLE handle_of(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// Writes all of bytes to h.
bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a DWORD count, so bytes go out in pieces of at most 2^30; a 3 GiB buffer,
    // for example, takes at least three calls.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &wrote, nullptr)) return false;
    // Only the bytes WriteFile reports as written are dropped; the rest goes round again.
    bytes.remove_prefix(wrote);
  }
  return true;
}

}  // namespace

Result<AtomicFile> AtomicFile::open(const std::string& path, unsigned mode, std::string_view suffix,
                                    Perm perm) {
  std::string tmp = unique_sibling(path, suffix);
  // CREATE_NEW fails if the name exists, so a writer never opens another writer's temporary file;
  // others may read or delete it while it is open, but not write to it.
  const HANDLE h =
      ::CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail(sys("open", tmp));
  return AtomicFile(path, std::move(tmp), std::string(suffix), mode, perm,
                    reinterpret_cast<std::intptr_t>(h));
}

void AtomicFile::close_quietly() {
  // -1 is the cleared value this class stores, and INVALID_HANDLE_VALUE converts to the same
  // number, so neither is ever passed to CloseHandle.
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
  handle_ = -1;
}

Result<void> AtomicFile::write(std::string_view bytes) {
  if (!write_all(handle_of(handle_), bytes)) return abandon(sys("write", tmp_));
  return {};
}

Result<void> AtomicFile::copy_from(const std::string& from) {
  const HANDLE in = ::CreateFileW(widen(from).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return abandon(sys("open", from));
  struct CloseIn {
    HANDLE h;
    ~CloseIn() { ::CloseHandle(h); }
  } close_in{in};
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return abandon(sys("read", from));
    // ReadFile reports zero bytes at the end of the file, and that ends the copy with success.
    if (got == 0) return {};
    if (!write_all(handle_of(handle_), std::string_view(buf.data(), got)))
      return abandon(sys("write", tmp_));
  }
}

Result<void> AtomicFile::flush() {
  if (flushed_) return {};
  const HANDLE h = handle_of(handle_);
  if (!::FlushFileBuffers(h)) return abandon(sys("sync", tmp_));
  // Cleared before CloseHandle, so a failing close is not followed by a second close in abandon.
  handle_ = -1;
  if (!::CloseHandle(h)) return abandon(sys("close", tmp_));
  // There is no permission step here, so perm_ and mode_ play no part on Windows.
  flushed_ = true;
  return {};
}

Result<void> AtomicFile::commit() {
  MORVIKA_TRY(flush());
  if (!::MoveFileExW(widen(tmp_).c_str(), widen(path_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // On failure the temporary file is removed, and the target keeps its old bytes.
    return abandon(sys("rename " + tmp_, path_));
  }
  done_ = true;
  remove_stale_siblings(path_, suffix_);
  return {};
}

}  // namespace morvika::sys
