// A world for tests: a fixed clock, an environment from a map, and every pause and command
// recorded in order; commands answer as the test says (success unless told otherwise). The
// records that reach the world (run::Deps, schedule::Scheduler, selfupdate::Self) all take it
// from here.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sys/fs.hpp"
#include "sys/world.hpp"

namespace morvika::testing {

class FakeWorld {
 public:
  // One command as issued: the program followed by its arguments.
  using Call = std::vector<std::string>;

  // What the clock reads until a test moves it.
  static base::TimePoint default_now() {
    using namespace std::chrono;
    return sys_days{2026y / October / 25} + 6h + 26min + 47s;
  }

  base::TimePoint now = default_now();
  std::map<std::string, std::string> env;
  std::vector<Call> calls;
  std::vector<std::chrono::nanoseconds> sleeps;
  // Answers a command; success when unset.
  std::function<Result<void>(const Call&)> answer;
  // Called after each pause is recorded.
  std::function<void(std::chrono::nanoseconds)> on_sleep;
  // What the running program's path reads.
  std::string exe;

  FakeWorld() = default;
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  // A world over this fake for the system os and the home folder home; the user is "kim"
  // (id 501), the architecture "amd64", the working folder the process's own.
  sys::World world(std::string os, std::string home) {
    sys::World w;
    w.os = std::move(os);
    w.arch = "amd64";
    w.home = std::move(home);
    w.getenv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    w.now = [this] { return now; };
    w.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep(d);
    };
    w.exec = [this](const std::string& program, const std::vector<std::string>& args) {
      Call call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      return answer ? answer(call) : Result<void>{};
    };
    w.uid = 501;
    w.user = "kim";
    w.exe = [this]() -> Result<std::string> { return exe; };
    w.getwd = sys::current_dir;
    return w;
  }
};

}  // namespace morvika::testing
