// Recording fakes for the scheduler tests: every command and pause is kept in order, and
// commands answer as the test says (success unless told otherwise).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "schedule/schedule.hpp"
#include "tests/support/world.hpp"

namespace morvika::schedule::testing {

using namespace std::chrono_literals;

// One command as issued: the program followed by its arguments.
using Call = ::morvika::testing::FakeWorld::Call;

// The shared fake world: commands, pauses and the fixed clock of these tests.
using Recorder = ::morvika::testing::FakeWorld;

// The error the real runner would give for a command that exited with status 1.
inline Error exit1(const Call& call, std::string_view output) {
  return runFailure(call[0], std::vector<std::string>(call.begin() + 1, call.end()),
                    "exit status 1", output);
}

inline Scheduler makeScheduler(std::string goos, std::string home,
                               std::map<std::string, std::string> env, Recorder& rec) {
  rec.env = std::move(env);
  Scheduler s;
  s.world = rec.world(std::move(goos), std::move(home));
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
