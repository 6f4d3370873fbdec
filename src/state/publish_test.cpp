// Two processes writing the same state file at once while a third reads it: the reader sees
// one writer's complete file or the other's, never an empty or half one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "state/state.hpp"
#include "sys/fs.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::state {
namespace {

using testing::names_in;
using testing::TempDir;

struct Race {
  std::string name;
  std::function<void(const std::string& dir, int writer)> write;
  // Whether what a reader sees now is one writer's complete file.
  std::function<bool(const std::string& dir)> whole;
};

std::vector<std::string> dirsOf(int writer) {
  // Lists of different lengths, so a file mixed from both is never a valid one.
  return std::vector<std::string>(writer == 0 ? 40 : 3, writer == 0 ? "/aaaaaaaaaaaa" : "/b");
}

Status statusOf(int writer) {
  return Status{1, writer == 0, std::string(writer == 0 ? 300 : 1, 'x'), "updated", "1.0.2", "2.0"};
}

bool sameStatus(const Status& a, const Status& b) {
  return a.Schema == b.Schema && a.AutoUpdate == b.AutoUpdate && a.LastCheckAt == b.LastCheckAt &&
         a.ExtVersion == b.ExtVersion;
}

bool wholeLog(const std::string& dir) {
  auto log = sys::read_file(dir + "/update.log");
  if (!log) return base::is_not_found(log.error());  // before the first write
  if (log->empty() || log->back() != '\n') return false;
  for (std::size_t at = 0; at < log->size();) {
    const std::size_t nl = log->find('\n', at);
    const std::string_view line(log->data() + at, nl - at);
    if (!line.ends_with(" " + std::string(200, 'a')) && !line.ends_with(" b")) return false;
    at = nl + 1;
  }
  return true;
}

TEST(Publish, TwoWritersAndAReader) {
  const std::vector<Race> races = {
      {"targets.json", [](const std::string& dir, int w) { (void)WriteKnown(dir, dirsOf(w)); },
       [](const std::string& dir) {
         if (!sys::read_file(dir + "/targets.json")) return true;  // before the first write
         const auto got = ReadKnown(dir);
         return got == dirsOf(0) || got == dirsOf(1);
       }},
      {"morvika-updater.json",
       [](const std::string& dir, int w) { (void)WriteStatus(dir, statusOf(w)); },
       [](const std::string& dir) {
         if (!sys::read_file(dir + "/morvika-updater.json")) return true;
         const auto got = ReadStatus(dir);
         return got && (sameStatus(*got, statusOf(0)) || sameStatus(*got, statusOf(1)));
       }},
      {"update.log",
       [](const std::string& dir, int w) {
         (void)AppendLog(dir, w == 0 ? std::string(200, 'a') : "b");
       },
       wholeLog},
  };
  for (const auto& race : races) {
    TempDir t;
    const std::string dir = t.str();
    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0; i < 200; ++i)
          race.write(dir, w);
        _exit(0);
      }
      writers.push_back(pid);
    }
    int reads = 0, broken = 0, running = 2;
    while (running > 0) {
      ++reads;
      if (!race.whole(dir)) ++broken;
      running = 0;
      for (pid_t& pid : writers) {
        if (pid != 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
          ++running;
        } else {
          pid = 0;
        }
      }
    }
    EXPECT_EQ(broken, 0) << race.name << ": of " << reads << " reads";
    EXPECT_TRUE(race.whole(dir)) << race.name;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{race.name}) << "no temporary file left";
  }
}

}  // namespace
}  // namespace morvika::state
