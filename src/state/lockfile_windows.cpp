#include <windows.h>

#include <utility>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "state/lockfile.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::state {

namespace {

// The byte the run's lock covers: far past the end of the file, so that the lock never stands
// in the way of reading the file's content.
constexpr DWORD kLockOffsetHigh = 0x40000000;

bool lockHandle(HANDLE h, DWORD flags) {
  OVERLAPPED at = {};
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Others may read, write and move the file while it is open here: the lock is the byte
// range, not the share mode.
HANDLE openShared(const std::string& path, DWORD access, DWORD disposition) {
  return ::CreateFileW(sys::widen(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

OsLock defaultOsLock() {
  return OsLock::ofd;  // unused: Windows locks a byte range of the open file
}

Result<Moved> moveNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (::MoveFileExW(sys::widen(from).c_str(), sys::widen(to).c_str(), 0)) return Moved::moved;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return Moved::exists;
  ::SetLastError(err);
  return base::fail(Error::os(sys::last_win_error(), fmt::format("rename {} {}", from, to)));
}

LockSteps::LockSteps(const std::string& dataDir) {
  // A named mutex of this session, named after the folder as the file system compares names.
  const std::string key = base::to_lower(base::clean_host(dataDir));
  const std::wstring name = sys::widen("Local\\morvika-updater-lock-" + base::sha256_hex(key));
  HANDLE m = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (!m) return;
  const DWORD got = ::WaitForSingleObject(m, INFINITE);
  // An abandoned mutex (its holder ended) is ours all the same.
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    ::CloseHandle(m);
    return;
  }
  held_ = reinterpret_cast<std::intptr_t>(m);
}

LockSteps::~LockSteps() {
  if (held_ == -1) return;
  const HANDLE m = reinterpret_cast<HANDLE>(held_);
  ::ReleaseMutex(m);
  ::CloseHandle(m);
}

HeldFile::~HeldFile() {
  if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));  // closing drops the lock
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

HeldFile HeldFile::lock(const std::string& path, OsLock) {
  HeldFile h;
  const HANDLE f = openShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (f == INVALID_HANDLE_VALUE) return h;
  h.fd_ = reinterpret_cast<std::intptr_t>(f);
  h.locked_ = lockHandle(f, LOCKFILE_EXCLUSIVE_LOCK);
  return h;
}

Result<HeldFile> HeldFile::create(const std::string& path, OsLock) {
  HeldFile h;
  const HANDLE f = openShared(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (f == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      return base::fail(Error::os(std::make_error_code(std::errc::file_exists), "open " + path));
    }
    ::SetLastError(err);
    return base::fail(Error::os(sys::last_win_error(), "open " + path));
  }
  h.fd_ = reinterpret_cast<std::intptr_t>(f);
  h.locked_ = lockHandle(f, LOCKFILE_EXCLUSIVE_LOCK);
  return h;
}

bool HeldFile::write(std::string_view content) {
  OVERLAPPED at = {};  // from the start of the file
  DWORD wrote = 0;
  return ::WriteFile(reinterpret_cast<HANDLE>(fd_), content.data(),
                     static_cast<DWORD>(content.size()), &wrote, &at) &&
         wrote == content.size();
}

Holder lockHolder(const std::string& path, OsLock) {
  const HANDLE f = openShared(path, GENERIC_READ, OPEN_EXISTING);
  if (f == INVALID_HANDLE_VALUE) return Holder::unknown;
  Holder out = Holder::unknown;
  if (lockHandle(f, 0)) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(f, 0, 1, 0, &at);
    out = Holder::free;
  } else if (::GetLastError() == ERROR_LOCK_VIOLATION) {
    out = Holder::held;
  }
  ::CloseHandle(f);
  return out;
}

std::string hostName() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  return sys::narrow(std::wstring_view(name, size));
}

std::string bootId() {
  return "";
}

}  // namespace morvika::state
