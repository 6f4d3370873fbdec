// Windows: console preparation, process liveness and the interface language through kernel32
// functions looked up at run time, the standard streams over the console API, the system
// folder, the executable's path and the current user.
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <streambuf>
#include <utility>

#include "base/utf8.hpp"
#include "identity/identity.hpp"
#include "platform/platform.hpp"
#include "sys/wide_windows.hpp"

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

HANDLE open_console(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// Opens "CONOUT$" and "CONIN$" for reading and writing without creating them; the output
// handle becomes standard output and standard error, the input handle standard input. A
// failed open leaves that handle as it was. The program's streams (std_out and the others)
// use the standard handles as they are at each write, so this is all they need.
void reopenStd() {
  if (HANDLE out = open_console(L"CONOUT$"); out != INVALID_HANDLE_VALUE) {
    HANDLE err = nullptr;
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    if (::DuplicateHandle(::GetCurrentProcess(), out, ::GetCurrentProcess(), &err, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      ::SetStdHandle(STD_ERROR_HANDLE, err);
    }
  }
  if (HANDLE in = open_console(L"CONIN$"); in != INVALID_HANDLE_VALUE) {
    ::SetStdHandle(STD_INPUT_HANDLE, in);
  }
}

// Whether a standard handle goes somewhere: a console, a file or a pipe.
bool usable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// Whether standard output is already usable.
bool stdoutValid() {
  return usable(::GetStdHandle(STD_OUTPUT_HANDLE));
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return ::GetConsoleMode(h, &mode) != 0;
}

// Writes to a standard handle: UTF-16 through WriteConsoleW to a console, bytes as they are
// to anything else. Write failures are dropped, as a closed console or pipe would drop them.
class HandleOut final : public std::streambuf {
 public:
  explicit HandleOut(DWORD which) : which_(which) { setp(buf_, buf_ + sizeof buf_); }
  ~HandleOut() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    sync();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    pending_.append(pbase(), pptr());
    setp(buf_, buf_ + sizeof buf_);
    const HANDLE h = ::GetStdHandle(which_);
    if (!usable(h)) {
      pending_.clear();
      return 0;
    }
    if (is_console(h)) {
      // A character cut between two writes waits for the rest of it.
      const std::size_t n = base::utf8_complete(pending_);
      write_console(h, sys::widen(std::string_view(pending_).substr(0, n)));
      pending_.erase(0, n);
    } else {
      write_bytes(h, pending_);
      pending_.clear();
    }
    return 0;
  }

 private:
  static void write_console(HANDLE h, const std::wstring& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
      DWORD wrote = 0;
      if (!::WriteConsoleW(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) return;
      done += wrote;
    }
  }

  static void write_bytes(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      DWORD wrote = 0;
      if (!::WriteFile(h, bytes.data(), chunk, &wrote, nullptr) || wrote == 0) return;
      bytes.remove_prefix(wrote);
    }
  }

  DWORD which_;
  char buf_[4096];
  std::string pending_;
};

// Reads standard input: from a console through ReadConsoleW, as UTF-8; from anything else as
// bytes. A line typed as Ctrl+Z (then Enter) ends the input, as the C runtime reads it; the
// next read asks the console again.
class HandleIn final : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!usable(h)) return traits_type::eof();
    text_.clear();
    if (is_console(h) ? !read_console(h) : !read_bytes(h)) return traits_type::eof();
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  bool read_console(HANDLE h) {
    wchar_t wide[1024];
    while (text_.empty()) {
      std::size_t have = 0;
      if (high_) wide[have++] = std::exchange(high_, 0);
      DWORD got = 0;
      if (!::ReadConsoleW(h, wide + have, static_cast<DWORD>(std::size(wide) - have), &got,
                          nullptr) ||
          got == 0) {
        return false;
      }
      have += got;
      if (wide[0] == 0x1a) return false;  // Ctrl+Z
      // A surrogate pair cut by the buffer's end is completed by the next read.
      if (IS_HIGH_SURROGATE(wide[have - 1])) high_ = wide[--have];
      text_ = sys::narrow(std::wstring_view(wide, have));
    }
    return true;
  }

  bool read_bytes(HANDLE h) {
    text_.resize(4096);
    DWORD got = 0;
    if (!::ReadFile(h, text_.data(), static_cast<DWORD>(text_.size()), &got, nullptr) || got == 0)
      return false;
    text_.resize(got);
    return true;
  }

  std::string text_;
  wchar_t high_ = 0;
};

struct Streams {
  HandleIn in_buf;
  HandleOut out_buf{STD_OUTPUT_HANDLE};
  HandleOut err_buf{STD_ERROR_HANDLE};
  std::istream in{&in_buf};
  std::ostream out{&out_buf};
  std::ostream err{&err_buf};

  Streams() {
    in.tie(&out);                 // a prompt shows before its answer is read
    err.setf(std::ios::unitbuf);  // errors show at once
  }
};

Streams& streams() {
  static Streams s;
  return s;
}

}  // namespace

std::optional<ConsoleSwitches> setup_console(int mode) {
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
    const std::wstring title = sys::widen(identity::current().updater_name);
    if (!title.empty()) c.title(title.c_str());
  }
  reopenStd();
  return ConsoleSwitches{.can_ask = true, .hold_open = true};
}

std::istream& std_in() {
  return streams().in;
}

std::ostream& std_out() {
  return streams().out;
}

std::ostream& std_err() {
  return streams().err;
}

std::string system_dir() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  return sys::narrow(std::wstring_view(buf, n));
}

bool stdout_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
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
    if (n == 0) return base::fail(Error::os(sys::last_win_error(), "GetModuleFileName"));
    if (n < buf.size()) {
      buf.resize(n);
      return sys::narrow(buf);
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
  return sys::narrow(std::wstring_view(domain, domain_len)) + "\\" +
         sys::narrow(std::wstring_view(name, name_len));
}

std::string home_dir() {
  const wchar_t* p = _wgetenv(L"USERPROFILE");
  return p ? sys::narrow(p) : "";
}

std::vector<std::string> process_args(int, char**) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return {};
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i)
    out.push_back(sys::narrow(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

}  // namespace morvika::platform
