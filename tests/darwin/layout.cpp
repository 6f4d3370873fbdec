// Writes, through the macOS branches of the updater's own code, the files a Mac user's account
// gets when automatic updates are switched on: the installed copy and the launchd agent, into
// the home folder given as the argument. Prints where they went and the commands the program
// would run, one "name<TAB>value" line each, for tests/darwin/layout_check.py to judge.
//
//   darwin_layout <home>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "schedule/schedule.hpp"
#include "selfupdate/selfupdate.hpp"
#include "state/state.hpp"
#include "sys/world.hpp"

using namespace morvika;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: darwin_layout <home>\n");
    return 1;
  }
  const std::string home = argv[1];
  const std::string self_path = argv[0];
  const sys::Getenv noenv = [](const std::string&) { return std::string(); };
  std::vector<std::string> ran;
  const auto record = [&ran](const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const std::string& a : args)
      line += " " + a;
    ran.push_back(line);
    return Result<void>{};
  };

  sys::World world;
  world.os = "darwin";
  world.arch = "arm64";
  world.home = home;
  world.getenv = noenv;
  world.exe = [&self_path]() -> Result<std::string> { return self_path; };
  world.exec = record;
  world.uid = 501;
  world.sleep = [](std::chrono::nanoseconds) {};
  world.now = [] { return base::TimePoint{}; };

  selfupdate::Self self = selfupdate::New(world, nullptr);
  self.world.exec = record;
  auto exe = self.Install();
  if (!exe) {
    std::fprintf(stderr, "install: %s\n", exe.error().text().c_str());
    return 2;
  }

  schedule::Scheduler sched = schedule::New(world);
  sched.world.exec = record;
  if (auto r = sched.Enable(*exe); !r) {
    std::fprintf(stderr, "enable: %s\n", r.error().text().c_str());
    return 2;
  }

  std::printf("data\t%s\n", state::DataDir("darwin", home, noenv).c_str());
  std::printf("exe\t%s\n", exe->c_str());
  std::printf("plist\t%s\n", sched.plistPath().c_str());
  std::printf("enabled\t%s\n", sched.Enabled() ? "yes" : "no");
  for (const std::string& line : ran)
    std::printf("run\t%s\n", line.c_str());
  return 0;
}
