// The world outside the program, as one record handed down to every part that reaches it:
// the system's name, the user's home and account, the environment, the clock, pauses, child
// processes, the running program and the working folder. The real one is built once
// (platform::real_world); tests build theirs from tests/support/world.hpp. HTTP is not here:
// it sits above this layer and travels beside the world as a net::Client.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "sys/env.hpp"

namespace morvika::sys {

// Runs an external command to completion; success means it started and exited with status 0.
using Exec =
    std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;
// The wall clock.
using Now = std::function<base::TimePoint()>;
// A pause of the calling thread.
using Sleep = std::function<void(std::chrono::nanoseconds)>;

struct World {
  // The system the program acts for, as the build names it: "windows", "darwin" or "linux".
  // Every system branch is chosen from it at run time, so each runs in tests on any host.
  std::string os;
  std::string arch;  // the architecture the program was built for ("amd64", "arm64", ...)
  std::string home;  // the user's home folder; empty when unknown
  Getenv getenv;     // environment lookup; an empty value counts as unset
  Now now;
  Sleep sleep;
  // Child processes. A part that words a command's failure in its own way sets its own runner
  // of this type over the world it is given (schedule::New, selfupdate::New).
  Exec exec;
  long long uid = -1;  // numeric user id; -1 where the system has none
  std::string user;    // account name (Windows: "DOMAIN\name"); empty when unknown
  std::function<Result<std::string>()> exe;  // the running program's path
  std::function<std::string()> getwd;        // the working folder; "" when it cannot be known
  // The files seam (the writer of extension folders) joins the record here.
};

}  // namespace morvika::sys
