// The child-process runner: programs are started directly, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvika::sys {

enum class Capture {
  combined,     // standard output and standard error into one buffer
  stdout_only,  // standard output only; standard error goes to the null device
};

struct ProcessResult {
  // "exit status N", "signal: <name>", or empty after a clean exit with status 0.
  std::string failure;
  std::string output;
  bool ok() const { return failure.empty(); }
};

// Starts program with args (a name without a separator is searched on PATH, on Windows in the
// system folder only), captures its output and waits for it. Fails only when the program could
// not be started; the text then names it in the log's long-standing form (`exec: "x": executable
// file not found in $PATH`, or "fork/exec <path>: <reason>"). A non-zero exit is a ProcessResult
// with failure set.
Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  Capture capture = Capture::combined);

// Starts program without waiting for it; its output goes to the null device.
Result<void> start_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace morvika::sys
