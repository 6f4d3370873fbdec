// Windows: console preparation, process liveness and the interface language through kernel32
// functions looked up at run time, the executable's path and the current user.
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "base/wide_windows.hpp"
#include "platform/platform.hpp"

namespace morvika::platform {

namespace {

// A kernel32 function by name; null when this Windows has no such function.
template <class Fn>
Fn kernel32(const char* name) {
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  if (!k) k = ::LoadLibraryW(L"kernel32.dll");
  if (!k) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k, name)));
}

using AttachConsoleFn = BOOL(WINAPI*)(DWORD);
using AllocConsoleFn = BOOL(WINAPI*)();
using SetConsoleCPFn = BOOL(WINAPI*)(UINT);
using SetConsoleTitleWFn = BOOL(WINAPI*)(LPCWSTR);
using GetUserDefaultUILanguageFn = LANGID(WINAPI*)();
using OpenProcessFn = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
using GetExitCodeProcessFn = BOOL(WINAPI*)(HANDLE, LPDWORD);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);

struct Console {
  AttachConsoleFn attach = kernel32<AttachConsoleFn>("AttachConsole");
  AllocConsoleFn alloc = kernel32<AllocConsoleFn>("AllocConsole");
  SetConsoleCPFn output_cp = kernel32<SetConsoleCPFn>("SetConsoleOutputCP");
  SetConsoleCPFn input_cp = kernel32<SetConsoleCPFn>("SetConsoleCP");
  SetConsoleTitleWFn title = kernel32<SetConsoleTitleWFn>("SetConsoleTitleW");
};

const Console& console() {
  static const Console c;  // looked up when first needed
  return c;
}

constexpr DWORD kAttachParentProcess = static_cast<DWORD>(-1);
constexpr DWORD kQueryLimitedInformation = 0x1000;
constexpr DWORD kStillActive = 259;

// Makes C runtime descriptor fd (and so its stream) write to or read from handle h, and
// h's duplicate the process's standard handle std_handle.
void redirect(HANDLE h, int fd, DWORD std_handle, int flags) {
  const int tmp = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (tmp < 0) return;
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    _close(tmp);
    return;
  }
  _dup2(tmp, fd);
  _close(tmp);  // closes h; fd and the standard handle keep their own duplicates
  ::SetStdHandle(std_handle, dup);
}

HANDLE open_console(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Opens "CONOUT$" and "CONIN$" for reading and writing without creating them; the output
// handle becomes standard output and standard error, the input handle standard input. A
// failed open leaves that handle as it was.
void reopenStd() {
  if (HANDLE out = open_console(L"CONOUT$"); out != INVALID_HANDLE_VALUE) {
    HANDLE err = nullptr;
    const bool both = ::DuplicateHandle(::GetCurrentProcess(), out, ::GetCurrentProcess(), &err, 0,
                                        FALSE, DUPLICATE_SAME_ACCESS);
    redirect(out, 1, STD_OUTPUT_HANDLE, _O_WRONLY);
    if (both) redirect(err, 2, STD_ERROR_HANDLE, _O_WRONLY);
  }
  if (HANDLE in = open_console(L"CONIN$"); in != INVALID_HANDLE_VALUE) {
    redirect(in, 0, STD_INPUT_HANDLE, _O_RDONLY);
  }
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::clearerr(stdin);
}

// Whether a standard handle goes somewhere: a console, a file or a pipe.
bool usable(DWORD std_handle) {
  const HANDLE h = ::GetStdHandle(std_handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Whether standard output is already usable.
bool stdoutValid() {
  return usable(STD_OUTPUT_HANDLE);
}

// Output is written byte for byte, as on the other systems: the C runtime's text mode would
// turn each line feed into a carriage return and a line feed. Only descriptors that stand
// on a real handle are touched.
void binaryOutput() {
  if (usable(STD_OUTPUT_HANDLE)) _setmode(1, _O_BINARY);
  if (usable(STD_ERROR_HANDLE)) _setmode(2, _O_BINARY);
}

}  // namespace

std::optional<ConsoleSwitches> setup_console(int mode) {
  binaryOutput();
  if (mode == 0) return std::nullopt;
  if (stdoutValid()) return std::nullopt;
  const Console& c = console();
  if (c.attach && c.attach(kAttachParentProcess)) {
    reopenStd();
    return ConsoleSwitches{.can_ask = false, .hold_open = false};
  }
  if (mode != 2) return std::nullopt;
  if (!c.alloc || !c.alloc()) return std::nullopt;
  if (c.output_cp) c.output_cp(CP_UTF8);
  if (c.input_cp) c.input_cp(CP_UTF8);
  if (c.title) {
    const std::wstring title = base::widen("Morvika Updater");
    if (!title.empty()) c.title(title.c_str());
  }
  reopenStd();
  return ConsoleSwitches{.can_ask = true, .hold_open = true};
}

bool pid_alive(long long pid) {
  if (pid <= 0 || pid > 0xffffffffLL) return false;
  static const auto open = kernel32<OpenProcessFn>("OpenProcess");
  static const auto exit_code = kernel32<GetExitCodeProcessFn>("GetExitCodeProcess");
  static const auto close = kernel32<CloseHandleFn>("CloseHandle");
  if (!open || !exit_code || !close) return false;
  HANDLE h = open(kQueryLimitedInformation, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to query
  DWORD code = 0;
  const bool alive = !exit_code(h, &code) || code == kStillActive;
  close(h);
  return alive;
}

long long current_pid() {
  return static_cast<long long>(::GetCurrentProcessId());
}

bool windows_korean() {
  static const auto ui_language = kernel32<GetUserDefaultUILanguageFn>("GetUserDefaultUILanguage");
  if (!ui_language) return false;
  return (ui_language() & 0x3ff) == 0x12;  // primary language Korean
}

Result<std::string> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail(Error::os(base::last_win_error(), "GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      return base::narrow(buf);
    }
    buf.resize(buf.size() * 2);  // cut off: try a larger buffer
  }
}

long long user_id() {
  return -1;
}

std::string user_name() {
  // The account as the system names it: "DOMAIN\name" (the computer's name for a local one).
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string info(size, '\0');
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return "";
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_len = 256;
  DWORD domain_len = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) return "";
  return base::narrow(std::wstring_view(domain, domain_len)) + "\\" +
         base::narrow(std::wstring_view(name, name_len));
}

std::string home_dir() {
  const wchar_t* p = _wgetenv(L"USERPROFILE");
  return p ? base::narrow(p) : "";
}

std::vector<std::string> process_args(int, char**) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return {};
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i)
    out.push_back(base::narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

}  // namespace morvika::platform
