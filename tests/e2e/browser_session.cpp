// morvika-browser-session: one headless Chromium that a shell script drives line by line
// (scripts/demo.sh runs it as a co-process).
//
//   morvika-browser-session USER_DATA_DIR PROFILE LOG_FILE
//
// Starts the browser with the program's own environment, answers "ready", then reads one
// command a line from standard input and answers one line on standard output:
//
//   load FOLDER             developer mode on, FOLDER loaded unpacked and reloaded once (so
//                           it stays installed across restarts): "<extension id>"
//   version ID              the version the extension's worker reports, "-" when none runs
//   wait ID VERSION SECONDS "ok <milliseconds>" once the worker reports VERSION,
//                           "timeout <version it reports>" after SECONDS
//   close                   closes the browser: "closed"
//
// A failure answers "error <text>". The browser is closed at the end of the input too;
// an interrupt (Ctrl-C in the script's terminal) is left to the script.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/chromium.hpp"

extern char** environ;

namespace {

std::string answer(morvika::e2e::Chromium& browser, const std::string& line) {
  std::istringstream in(line);
  std::string command, id, version;
  in >> command;
  if (command == "load") {
    std::string folder;
    std::getline(in >> std::ws, folder);
    browser.enable_developer_mode();
    return browser.install_unpacked(folder);
  }
  if (command == "version" && in >> id) {
    const std::string v = browser.worker_version(id);
    return v.empty() ? "-" : v;
  }
  int seconds = 0;
  if (command == "wait" && in >> id >> version >> seconds) {
    if (auto took = browser.wait_for_version(id, version, std::chrono::seconds(seconds))) {
      return "ok " + std::to_string(took->count());
    }
    const std::string v = browser.worker_version(id);
    return "timeout " + (v.empty() ? "-" : v);
  }
  if (command == "close") {
    browser.close();
    return "closed";
  }
  return "error unknown command: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s USER_DATA_DIR PROFILE LOG_FILE\n", argv[0]);
    return 1;
  }
  // An interrupted script closes this program's input, and the browser with it.
  std::signal(SIGINT, SIG_IGN);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (const auto eq = kv.find('='); eq != std::string::npos)
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  try {
    morvika::e2e::Chromium browser(argv[1], argv[2], env, argv[3]);
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      std::string reply;
      try {
        reply = answer(browser, line);
      } catch (const std::exception& e) {
        reply = std::string("error ") + e.what();
      }
      std::cout << reply << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
