// Shared pieces of this module's tests: a Self over a temporary home with a fake running
// program and a recording command runner.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "selfupdate/selfupdate.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/world.hpp"

namespace morvika::selfupdate::testrig {

namespace fs = std::filesystem;

using Calls = std::vector<std::vector<std::string>>;

// Whether anything (a link included) is at p.
inline bool there(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

inline unsigned perm(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A Self over a temporary home (data directory below it, environment empty) in the shared
// fake world, whose exe reports exe and whose exec records each command, program first, and
// then runs onExec, which stands in for the macOS tools. The clock is the system's: the
// signed documents these tests publish are dated now.
struct Rig {
  testing::TempDir home;
  testing::FakeWorld fake;
  std::string& exe = fake.exe;
  Calls& calls = fake.calls;
  std::function<Result<void>(const std::vector<std::string>&)>& onExec = fake.answer;
  Self self;

  explicit Rig(std::string goos) {
    self.world = fake.world(std::move(goos), home.str());
    self.world.now = nullptr;
    self.Current = "1.0.2";
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
};

// Makes the process work in a temporary folder for one test, so that Windows paths, which are
// plain names with backslashes on this host, land there.
struct InTempCwd {
  testing::TempDir dir;
  fs::path before = fs::current_path();
  InTempCwd() { fs::current_path(dir.path()); }
  ~InTempCwd() { fs::current_path(before); }
};

}  // namespace morvika::selfupdate::testrig
