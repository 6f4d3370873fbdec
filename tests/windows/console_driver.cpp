// Starts a program the way a person does and works its console as a person would:
//
//   console_driver MODE SCREEN STEP... -- PROGRAM ARG...
//
// MODE "new": as Explorer starts a double-clicked program. The driver gives up its own
//   console first, so the program has no parent console to attach to; it is started with
//   CREATE_NEW_CONSOLE and no inherited handles, and the driver attaches to the console the
//   program opens.
// MODE "attach:CP": as from a command prompt whose code page is CP (437, 949, ...). The driver
//   opens a console of its own with that code page and starts the program in it, again with
//   no inherited handles.
//
// Steps, in order:
//   wait:TEXT     waits (at most 120 seconds) until TEXT is on the screen
//   type:TEXT     types TEXT and Enter into the console's input
//   running:MS    waits MS milliseconds and fails when the program has ended by then
//
// At the end it waits for the program, writes what the screen shows into SCREEN (UTF-8, one
// line per row, trailing blanks removed) and exits with the program's exit code; 90 and above
// are the driver's own failures. Texts are compared with blanks removed, so that a line that
// the console wrapped still matches.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "sys/wide_windows.hpp"

namespace {

constexpr int kUsage = 90;
constexpr int kNoStart = 91;
constexpr int kNoConsole = 92;
constexpr int kNotShown = 93;
constexpr int kEnded = 94;
constexpr int kHung = 95;

HANDLE open_console(const wchar_t* name) {
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// The screen buffer's rows up to the cursor, trailing blanks removed.
std::vector<std::wstring> screen_rows() {
  std::vector<std::wstring> rows;
  const HANDLE out = open_console(L"CONOUT$");
  if (out == INVALID_HANDLE_VALUE) return rows;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(out, &info)) {
    const SHORT width = info.dwSize.X;
    std::wstring row(static_cast<std::size_t>(width), L' ');
    // Nothing has been written below the cursor's row.
    for (SHORT y = 0; y <= info.dwCursorPosition.Y && y < info.dwSize.Y; ++y) {
      DWORD got = 0;
      if (!::ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(width), COORD{0, y},
                                         &got)) {
        break;
      }
      std::wstring text = row.substr(0, got);
      text.erase(text.find_last_not_of(L' ') + 1);
      rows.push_back(std::move(text));
    }
  }
  ::CloseHandle(out);
  while (!rows.empty() && rows.back().empty())
    rows.pop_back();
  return rows;
}

std::wstring without_blanks(std::wstring s) {
  std::erase_if(s, [](wchar_t c) { return c == L' ' || c == L'\n'; });
  return s;
}

bool on_screen(const std::wstring& text) {
  std::wstring all;
  for (const auto& r : screen_rows())
    all += r;
  return without_blanks(all).find(without_blanks(text)) != std::wstring::npos;
}

void dump_screen(const std::string& file) {
  std::string text;
  for (const auto& r : screen_rows())
    text += morvika::sys::narrow(r) + "\n";
  if (std::FILE* f = _wfopen(morvika::sys::widen(file).c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

KEY_EVENT_RECORD key(wchar_t c, WORD vk, bool down) {
  KEY_EVENT_RECORD k{};
  k.bKeyDown = down;
  k.wRepeatCount = 1;
  k.wVirtualKeyCode = vk;
  k.uChar.UnicodeChar = c;
  return k;
}

// Types text and Enter as key presses.
bool type(const std::wstring& text) {
  const HANDLE in = open_console(L"CONIN$");
  if (in == INVALID_HANDLE_VALUE) return false;
  std::vector<INPUT_RECORD> records;
  const auto press = [&](wchar_t c, WORD vk) {
    for (bool down : {true, false}) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent = key(c, vk, down);
      records.push_back(r);
    }
  };
  for (wchar_t c : text)
    press(c, 0);
  press(L'\r', VK_RETURN);
  DWORD wrote = 0;
  const bool ok =
      ::WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &wrote) &&
      wrote == records.size();
  ::CloseHandle(in);
  return ok;
}

int fail(int code, const std::string& why, const std::string& screen) {
  dump_screen(screen);
  std::fprintf(stderr, "console_driver: %s (screen in %s)\n", why.c_str(), screen.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = morvika::platform::process_args(argc, argv);
  const auto dashes = std::find(args.begin(), args.end(), "--");
  if (args.size() < 2 || dashes == args.end() || dashes + 1 == args.end()) {
    std::fprintf(stderr, "usage: console_driver new|attach:CP SCREEN STEP... -- PROGRAM ARG...\n");
    return kUsage;
  }
  const std::string& mode = args[0];
  const std::string& screen = args[1];

  std::wstring line;
  for (auto it = dashes + 1; it != args.end(); ++it) {
    if (!line.empty()) line += L' ';
    line += L'"' + morvika::sys::widen(*it) + L'"';
  }

  ::FreeConsole();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (mode == "new") {
    flags |= CREATE_NEW_CONSOLE;
  } else if (mode.starts_with("attach:")) {
    const UINT cp = static_cast<UINT>(std::stoul(mode.substr(7)));
    if (!::AllocConsole()) return fail(kNoConsole, "AllocConsole failed", screen);
    if (!::SetConsoleOutputCP(cp) || !::SetConsoleCP(cp)) {
      return fail(kNoConsole, "code page " + mode.substr(7) + " refused", screen);
    }
  } else {
    return kUsage;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                        &pi)) {
    return fail(kNoStart, "cannot start the program", screen);
  }
  ::CloseHandle(pi.hThread);

  if (mode == "new") {
    // The program opens its console when it starts talking; attach as soon as it has one.
    bool attached = false;
    for (int i = 0; i < 1200 && !attached; ++i) {
      attached = ::AttachConsole(pi.dwProcessId);
      if (!attached) {
        if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) break;
        ::Sleep(50);
      }
    }
    if (!attached) return fail(kNoConsole, "the program opened no console", screen);
  }

  for (auto it = args.begin() + 2; it != dashes; ++it) {
    const std::string& step = *it;
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "wait") {
      bool shown = false;
      for (int i = 0; i < 2400 && !(shown = on_screen(morvika::sys::widen(arg))); ++i)
        ::Sleep(50);
      if (!shown) return fail(kNotShown, "not shown: " + arg, screen);
    } else if (verb == "type") {
      if (!type(morvika::sys::widen(arg))) return fail(kNoConsole, "cannot type", screen);
    } else if (verb == "running") {
      if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::stoul(arg))) ==
          WAIT_OBJECT_0) {
        return fail(kEnded, "the program ended before " + arg + " ms", screen);
      }
    } else {
      return fail(kUsage, "unknown step " + step, screen);
    }
  }

  if (::WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, kHung);
    return fail(kHung, "the program did not end", screen);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  dump_screen(screen);
  return static_cast<int>(code);
}
