// A stand-in process for the Windows checks:
//   helper sleep PIDFILE SECONDS  writes its process id to PIDFILE, then sleeps;
//   helper args ARG...            prints each argument on a line of standard output (UTF-8,
//                                 from the UTF-16 command line) and "stderr" on standard error;
//   helper exit N                 exits with status N;
//   helper junction LINK TARGET   makes the folder LINK a junction to the folder TARGET;
//   copied as "powershell.exe"    a planted program: writes "ran" into "powershell-ran.txt"
//                                 beside itself and prints a folder, as the dialog would;
//   helper console MODE FILE      prepares the console with MODE and writes to FILE what it
//                                 found: "unchanged" or the two switches, then the console's
//                                 output code page and title, and whether standard output is
//                                 now a console.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.hpp"
#include "sys/wide_windows.hpp"
#include "tests/windows/junction.hpp"

int main(int argc, char** argv) {
  if (auto self = morvika::platform::executable_path()) {
    const auto slash = self->find_last_of("\\/");
    const std::string dir = self->substr(0, slash);
    if (_stricmp(self->c_str() + slash + 1, "powershell.exe") == 0) {
      if (std::FILE* f =
              _wfopen(morvika::sys::widen(dir + "\\powershell-ran.txt").c_str(), L"wb")) {
        std::fputs("ran\n", f);
        std::fclose(f);
      }
      std::puts("C:\\planted");
      return 0;
    }
  }
  const auto args = morvika::platform::process_args(argc, argv);
  if (args.empty()) return 2;
  if (args[0] == "sleep" && args.size() == 3) {
    std::FILE* f = std::fopen(args[1].c_str(), "wb");
    if (!f) return 2;
    std::fprintf(f, "%lu\n", static_cast<unsigned long>(::GetCurrentProcessId()));
    std::fclose(f);
    ::Sleep(static_cast<DWORD>(std::atoi(args[2].c_str())) * 1000);
    return 0;
  }
  if (args[0] == "args") {
    _setmode(1, _O_BINARY);  // line feeds as they are
    _setmode(2, _O_BINARY);
    for (std::size_t i = 1; i < args.size(); ++i)
      std::printf("%s\n", args[i].c_str());
    std::fflush(stdout);
    std::fputs("stderr\n", stderr);
    return 0;
  }
  if (args[0] == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (args[0] == "junction" && args.size() == 3) {
    using morvika::sys::widen;
    using morvika::testing::Made;
    return morvika::testing::make_junction(widen(args[1]), widen(args[2])) == Made::none ? 1 : 0;
  }
  if (args[0] == "console" && args.size() == 3) {
    const auto sw = morvika::platform::setup_console(std::atoi(args[1].c_str()));
    wchar_t title[64] = {};
    ::GetConsoleTitleW(title, 64);
    DWORD mode = 0;
    const bool console_out = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    std::FILE* f = std::fopen(args[2].c_str(), "wb");
    if (!f) return 2;
    if (sw) {
      std::fprintf(f, "can_ask=%d hold_open=%d", sw->can_ask, sw->hold_open);
    } else {
      std::fprintf(f, "unchanged");
    }
    std::fprintf(f, " cp=%u title=%ls console_out=%d\n", ::GetConsoleOutputCP(), title,
                 console_out);
    std::fclose(f);
    return 0;
  }
  return 2;
}
