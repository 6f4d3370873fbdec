// The child-process runner on Windows: CreateProcessW with a command line quoted as the C
// runtime parses it, output through a pipe, standard input from NUL.
#include <windows.h>

#include <fmt/format.h>

#include "sys/process.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::sys {

namespace {

// One argument as the C runtime's parser reads it back: an empty one as "", quoted where
// it holds a space or tab, backslashes doubled before a quote and before the closing quote.
std::wstring escape_arg(const std::wstring& s) {
  if (s.empty()) return L"\"\"";
  bool needs_quotes = false;
  bool has_special = false;
  for (wchar_t c : s) {
    if (c == L' ' || c == L'\t') needs_quotes = true;
    if (c == L'"' || c == L'\\') has_special = true;
  }
  if (!needs_quotes && !has_special) return s;
  std::wstring out;
  if (needs_quotes) out.push_back(L'"');
  std::size_t slashes = 0;
  for (wchar_t c : s) {
    if (c == L'\\') {
      ++slashes;
      out.push_back(c);
      continue;
    }
    if (c == L'"') {
      out.append(slashes + 1, L'\\');  // the backslashes before a quote, doubled, and its own
    }
    slashes = 0;
    out.push_back(c);
  }
  if (needs_quotes) {
    out.append(slashes, L'\\');  // backslashes before the closing quote, doubled
    out.push_back(L'"');
  }
  return out;
}

std::wstring command_line(const std::wstring& exe, const std::vector<std::string>& args) {
  std::wstring line = escape_arg(exe);
  for (const auto& a : args) {
    line.push_back(L' ');
    line += escape_arg(widen(a));
  }
  return line;
}

bool has_separator(const std::string& p) {
  return p.find_first_of("/\\:") != std::string::npos;
}

// The program's file: a path is taken as it is; a bare name is looked for in the system folder
// only (with ".exe" when it has no extension). Windows' own search would look in this
// program's folder, often Downloads, and in the current folder first, and start whatever
// file of that name lies there.
Result<std::wstring> resolve(const std::string& program) {
  const std::wstring wide = widen(program);
  if (has_separator(program)) return wide;
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  wchar_t buf[MAX_PATH * 4];
  const DWORD found = n == 0 || n >= MAX_PATH ? 0
                                              : ::SearchPathW(system, wide.c_str(), L".exe",
                                                              MAX_PATH * 4, buf, nullptr);
  if (found == 0 || found >= MAX_PATH * 4) {
    return base::fail(
        Error(fmt::format("exec: \"{}\": executable file not found in %PATH%", program),
              Sentinel::none, std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return std::wstring(buf, found);
}

struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE x) : h(x) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

HANDLE open_null(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// Starts the child with the given standard handles; returns its process handle.
Result<HANDLE> spawn(const std::string& program, const std::vector<std::string>& args, HANDLE in,
                     HANDLE out, HANDLE err) {
  const std::wstring exe = MORVIKA_TRY(resolve(program));
  std::wstring line = command_line(exe, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                        &pi)) {
    return base::fail(Error::os(last_win_error(), "fork/exec " + program));
  }
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return base::fail(Error::os(last_win_error(), "pipe"));
  Owned read_end(r), write_end(w);
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);  // the child gets only the write end
  Owned in(open_null(false));
  Owned null_out;
  if (capture == Capture::stdout_only) null_out.h = open_null(true);
  auto child = spawn(program, args, in.h, w, capture == Capture::combined ? w : null_out.h);
  write_end.reset();  // the read below ends when the child's copies are closed
  null_out.reset();
  in.reset();
  if (!child) return base::fail(std::move(child).error());
  Owned process(*child);
  // Output is read until the child has exited and the pipe holds nothing more. End of file
  // alone is not enough: a process the child started may have inherited the pipe and outlive
  // it (wine's service host does, when schtasks.exe is the first program to need it).
  ProcessResult result;
  char buf[8192];
  const auto drain = [&] {
    for (;;) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &avail, nullptr)) return false;
      if (avail == 0) return true;
      DWORD got = 0;
      const DWORD want = avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf);
      if (!::ReadFile(read_end.h, buf, want, &got, nullptr) || got == 0) return false;
      result.output.append(buf, got);
    }
  };
  while (drain()) {
    if (::WaitForSingleObject(process.h, 10) == WAIT_OBJECT_0) {
      drain();
      break;
    }
  }
  ::WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code)) {
    return base::fail(Error::os(last_win_error(), "wait " + program));
  }
  if (code != 0) result.failure = fmt::format("exit status {}", code);
  return result;
}

Result<void> start_process(const std::string& program, const std::vector<std::string>& args) {
  Owned in(open_null(false));
  Owned out(open_null(true));
  auto child = spawn(program, args, in.h, out.h, out.h);
  if (!child) return base::fail(std::move(child).error());
  ::CloseHandle(*child);
  return {};
}

}  // namespace morvika::sys
