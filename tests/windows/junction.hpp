// Makes a folder link at link, pointing at the existing folder target (both absolute Windows
// paths): a junction (a reparse point of the mount-point kind, as "mklink /J" makes) where
// the system can make one. Wine 8 cannot; there it is a symbolic link of the host, which wine
// shows as a folder with the reparse-point attribute, as Windows shows a junction.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace morvika::testing {

// The host's path of a Windows path under wine; empty elsewhere.
inline std::string host_path(const std::wstring& path) {
  using Fn = char*(__cdecl*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return "";
  char* p = unix_name(path.c_str());
  if (!p) return "";
  std::string out(p);
  ::HeapFree(::GetProcessHeap(), 0, p);
  return out;
}

// A host symbolic link made by the host's "ln", which wine starts like any program.
inline bool host_symlink(const std::wstring& link, const std::wstring& target) {
  const std::string from = host_path(target);
  const std::string to = host_path(link);
  if (from.empty() || to.empty()) return false;
  const std::string utf8 = "ln -s \"" + from + "\" \"" + to + "\"";  // host paths are UTF-8
  std::wstring line(utf8.size() + 1, L'\0');
  line.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), line.data(),
                            static_cast<int>(line.size()))));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return false;
  }
  // Wine gives no handle to wait on for a host program: wait for the link to appear.
  if (pi.hThread) ::CloseHandle(pi.hThread);
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  for (int i = 0; i < 500; ++i) {
    if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    ::Sleep(10);
  }
  return false;
}

enum class Made { none, junction, host_link };

inline Made make_junction(const std::wstring& link, const std::wstring& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return Made::none;
  const HANDLE h =
      ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Made::none;
  // The mount-point reparse data: the target as an NT path ("\??\C:\...") and as shown.
  const std::wstring nt = L"\\??\\" + target;
  const std::size_t nt_bytes = nt.size() * sizeof(wchar_t);
  const std::size_t shown_bytes = target.size() * sizeof(wchar_t);
  const std::size_t path_bytes = nt_bytes + sizeof(wchar_t) + shown_bytes + sizeof(wchar_t);
  const std::size_t header = 8;   // tag, data length, reserved
  const std::size_t offsets = 8;  // four names' offsets and lengths
  std::vector<unsigned char> buf(header + offsets + path_bytes, 0);
  const auto put16 = [&](std::size_t at, std::size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, sizeof w);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  put16(4, offsets + path_bytes);
  put16(8, 0);                            // substitute name offset
  put16(10, nt_bytes);                    // substitute name length
  put16(12, nt_bytes + sizeof(wchar_t));  // print name offset
  put16(14, shown_bytes);                 // print name length
  std::memcpy(buf.data() + 16, nt.data(), nt_bytes);
  std::memcpy(buf.data() + 16 + nt_bytes + sizeof(wchar_t), target.data(), shown_bytes);
  DWORD returned = 0;
  const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr);
  const DWORD err = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (ok) return Made::junction;
  ::RemoveDirectoryW(link.c_str());
  if (err == ERROR_NOT_SUPPORTED && host_symlink(link, target)) return Made::host_link;
  return Made::none;
}

}  // namespace morvika::testing
