// The program's entry: argument filter, flag parsing, console preparation, wiring.
#pragma once

#include <string>
#include <vector>

namespace morvika::app {

// Runs the program with the process arguments (without the program name) and returns the
// exit code.
int realMain(const std::vector<std::string>& args);

}  // namespace morvika::app
