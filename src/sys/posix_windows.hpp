// The POSIX file calls that a few files make directly, for the Windows build: included
// after every other header of such a file, it routes open, stat, lstat, mkdir, unlink and
// pread to the wide-character C runtime, so UTF-8 path texts reach the file system intact,
// files are opened in binary mode (never with line-end translation) and not inherited by
// child processes. Windows builds only.
#pragma once

#ifdef _WIN32

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "sys/wide_windows.hpp"

// Every open() here is binary and not inherited (see above), which covers O_CLOEXEC.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

inline int morvika_open(const char* path, int flags, int mode = 0666) {
  // Windows knows only "read-only" among the permission bits.
  const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(morvika::sys::widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

inline int morvika_stat_copy(int rc, const struct _stat64& in, struct stat* out) {
  if (rc != 0) return rc;
  *out = {};
  out->st_dev = in.st_dev;
  out->st_ino = in.st_ino;
  out->st_mode = in.st_mode;
  out->st_nlink = in.st_nlink;
  out->st_size = static_cast<_off_t>(in.st_size);
  out->st_atime = in.st_atime;
  out->st_mtime = in.st_mtime;
  out->st_ctime = in.st_ctime;
  return 0;
}

// The number of names the file at path has, or fallback when it cannot be asked: the C
// runtime's stat reports one for every file, which would hide a file that a hard link shares.
inline short morvika_link_count(const wchar_t* path, short fallback) {
  const HANDLE h = ::CreateFileW(path, FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fallback;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return fallback;
  return static_cast<short>(info.nNumberOfLinks > 0x7fff ? 0x7fff : info.nNumberOfLinks);
}

inline int morvika_stat(const wchar_t* path, struct stat* out) {
  struct _stat64 st {};
  const int rc = morvika_stat_copy(::_wstat64(path, &st), st, out);
  if (rc == 0 && (out->st_mode & _S_IFMT) == _S_IFREG) {
    out->st_nlink = morvika_link_count(path, out->st_nlink);
  }
  return rc;
}

inline int morvika_stat(const char* path, struct stat* out) {
  return morvika_stat(morvika::sys::widen(path).c_str(), out);
}

inline int morvika_mkdir(const wchar_t* path, int) {
  return ::_wmkdir(path);
}
inline int morvika_mkdir(const char* path, int mode) {
  return morvika_mkdir(morvika::sys::widen(path).c_str(), mode);
}

inline int morvika_unlink(const char* path) {
  return ::_wunlink(morvika::sys::widen(path).c_str());
}

inline ssize_t morvika_pread(int fd, void* buf, size_t n, long long offset) {
  if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return ::_read(fd, buf, static_cast<unsigned>(n > 0x7fffffff ? 0x7fffffff : n));
}

#define open(...) morvika_open(__VA_ARGS__)
#define stat(...) morvika_stat(__VA_ARGS__)
#define lstat(...) morvika_stat(__VA_ARGS__)
#define mkdir(...) morvika_mkdir(__VA_ARGS__)
#define unlink(...) morvika_unlink(__VA_ARGS__)
#define pread(...) morvika_pread(__VA_ARGS__)

#endif
