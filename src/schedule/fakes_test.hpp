// Recording fakes for the scheduler tests: every command and pause is kept in order, and
// commands answer as the test says (success unless told otherwise).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "schedule/schedule.hpp"

namespace morvika::schedule::testing {

using namespace std::chrono_literals;

// One command as issued: the program followed by its arguments.
using Call = std::vector<std::string>;

struct Recorder {
  std::vector<Call> calls;
  std::vector<std::chrono::milliseconds> sleeps;
  // Answers a command; success when unset.
  std::function<Result<void>(const Call&)> answer;

  void attach(Scheduler& s) {
    s.Exec = [this](const std::string& program, const std::vector<std::string>& args) {
      Call call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      return answer ? answer(call) : Result<void>{};
    };
    s.Sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
  }
};

// The error the real runner would give for a command that exited with status 1.
inline Error exit1(const Call& call, std::string_view output) {
  return runFailure(call[0], std::vector<std::string>(call.begin() + 1, call.end()),
                    "exit status 1", output);
}

inline Scheduler makeScheduler(std::string goos, std::string home,
                               std::map<std::string, std::string> env, Recorder& rec) {
  Scheduler s;
  s.GOOS = std::move(goos);
  s.Home = std::move(home);
  s.Getenv = [env = std::move(env)](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  s.UID = 501;
  s.User = "kim";
  s.Now = [] {
    using namespace std::chrono;
    return sys_days{2026y / October / 25} + 6h + 26min + 47s;
  };
  rec.attach(s);
  return s;
}

// Windows paths have no "/" on this host, so they name files in the working directory;
// tests that write them run inside their temporary folder.
class InDir {
 public:
  explicit InDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace morvika::schedule::testing
