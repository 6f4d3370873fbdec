// The program's entry: argument filter, flag parsing, console preparation, wiring.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "run/run.hpp"
#include "ui/lang.hpp"

namespace morvika::app {

// The usage line in lang, naming the program by its installed name.
std::string usage(const ui::Lang& lang);

// A command-line error as the reader of lang reads it: the flag parser's texts in Korean for
// a Korean reader, this program's own (Korean) texts in English for any other.
std::string commandLineError(const ui::Lang& lang, const Error& err);

// Runs the program with the process arguments (without the program name) and returns the
// exit code.
int realMain(const std::vector<std::string>& args);

// What the command line asks for.
struct Parsed {
  run::Args args;
  bool version = false;
  std::vector<std::string> rest;  // leftover arguments
  std::optional<Error> err;
};

// Drops macOS's "-psn_..." arguments, parses the flags and validates --auto.
Parsed parseArgs(const std::vector<std::string>& args);

// Fills the Schedule and Self fields of deps; each takes its own copy of deps.world.
void wireAuto(run::Deps& deps);

}  // namespace morvika::app
