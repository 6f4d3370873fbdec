// The file helpers on Windows: UTF-8 paths as UTF-16 at the API, Windows errors as the
// portable conditions. Permission bits do not exist here; the mode arguments are unused.
#include <process.h>
#include <windows.h>

#include <cstdint>

#include <fmt/format.h>

#include "sys/durable_detail.hpp"
#include "sys/fs.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::sys {

namespace {

Error sys(std::string_view op, const std::string& path) {
  return Error::os(last_win_error(), std::string(op) + " " + path);
}

Error too_large(const std::string& path) {
  return Error("read " + path + ": file too large", Sentinel::none,
               std::make_error_code(std::errc::file_too_large));
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

Result<Kind> kind_of(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Kind::missing;
    return base::fail(sys("lstat", path));
  }
  // Symbolic links, junctions and mount points all carry the reparse attribute.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  return Kind::regular;
}

Result<std::string> identity_of(const std::string& path) {
  // No access asked for: the identity is readable even where the contents are not, and
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder.
  Handle f{::CreateFileW(widen(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::string();
    return base::fail(sys("open", path));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.h, &info)) return base::fail(sys("stat", path));
  const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return fmt::format("{:08x}:{:016x}", info.dwVolumeSerialNumber, index);
}

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  Handle f{::CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return base::fail(sys("open", path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(f.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(f.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::fail(Error("read " + path + ": not a regular file"));
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > limit) return base::fail(too_large(path));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &got, nullptr)) return base::fail(sys("read", path));
    if (got == 0) break;
    if (out.size() + got > limit) return base::fail(too_large(path));
    out.append(buf, got);
  }
  return out;
}

namespace {

// Writes all of bytes to h; the error names path.
Result<void> write_all(HANDLE h, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr))
      return base::fail(sys("write", path));
    done += wrote;
  }
  return {};
}

// Closes the handle itself, so the error of the close is seen.
Result<void> close_handle(Handle& f, const std::string& path) {
  const HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(h)) return base::fail(sys("close", path));
  return {};
}

}  // namespace

Result<void> write_file(const std::string& path, std::string_view bytes, unsigned) {
  Handle f{::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return base::fail(sys("open", path));
  MORVIKA_TRY(write_all(f.h, bytes, path));
  return close_handle(f, path);
}

Result<void> make_dirs(const std::string& dir) {
  const fs::path target = path_of(dir);
  fs::path so_far;
  for (const auto& part : target) {
    so_far /= part;
    // A drive ("C:") or root ("\") element is not a folder to create.
    if (!so_far.has_relative_path()) continue;
    if (::CreateDirectoryW(so_far.c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    // An existing folder, or a drive root or protected folder above ours that refuses
    // creation but is there all the same.
    if (err == ERROR_ALREADY_EXISTS) continue;
    if (err == ERROR_ACCESS_DENIED &&
        ::GetFileAttributesW(so_far.c_str()) != INVALID_FILE_ATTRIBUTES)
      continue;
    ::SetLastError(err);
    return base::fail(sys("mkdir", text_of(so_far)));
  }
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::fail(sys("mkdir", dir));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::fail(Error::os(std::make_error_code(std::errc::not_a_directory), "mkdir " + dir));
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (::DeleteFileW(widen(path).c_str())) return {};
  return base::fail(sys("remove", path));
}

namespace {

// Removes the tree at path (UTF-16 throughout, so any name the file system holds is removed).
// A reparse point (symbolic link, junction, mount point) is removed itself and never entered:
// what it points to may lie outside the tree. std::filesystem under MinGW takes a junction
// for a folder and would empty its target.
bool remove_tree(const std::wstring& path, DWORD attrs) {
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    DWORD err = 0;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (!remove_tree(path + L"\\" + entry.cFileName, entry.dwFileAttributes)) {
        err = ::GetLastError();
        break;
      }
    } while (::FindNextFileW(find, &entry));
    if (err == 0 && ::GetLastError() != ERROR_NO_MORE_FILES) err = ::GetLastError();
    ::FindClose(find);
    if (err != 0) {
      ::SetLastError(err);
      return false;
    }
    return ::RemoveDirectoryW(path.c_str());
  }
  // A folder link goes with RemoveDirectoryW, a file or file link with DeleteFileW; neither
  // touches a link's target.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return ::RemoveDirectoryW(path.c_str());
  return ::DeleteFileW(path.c_str());
}

}  // namespace

Result<void> remove_all(const std::string& path) {
  const std::wstring wide = widen(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return base::fail(sys("remove", path));
  }
  if (!remove_tree(wide, attrs)) return base::fail(sys("remove", path));
  return {};
}

namespace detail {

long long process_id() {
  return ::_getpid();
}

bool process_running(long long pid) {
  if (pid <= 0) return true;  // not a writer's name: judged by age alone
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

}  // namespace detail

}  // namespace morvika::sys
