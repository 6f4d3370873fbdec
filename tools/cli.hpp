// Command-line plumbing of the release tool: flags in any position around the positional
// arguments, repeatable flags, help listings, and the tool's exit codes.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvika::maker {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Io {
  std::ostream& out;
  std::ostream& err;
};

// Flags of one subcommand. Single flags go through base::FlagSet (Go's rules and messages);
// repeatable flags collect every occurrence in order. Unlike Go's parser, flags may also
// follow positional arguments ("serve DIR --port 8443"); a lone "--" ends the flags.
class Flags {
 public:
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string placeholder, std::string help);
  void List(std::string name, std::vector<std::string>* target, std::string placeholder,
            std::string help);

  // Fails with the parser's message ("flag provided but not defined: -x", ...).
  Result<void> Parse(const std::vector<std::string>& args);
  // -h, -help, --h or --help was given.
  bool help() const { return help_; }
  const std::vector<std::string>& positional() const { return positional_; }

  // The flag listing of a help text, one flag and its help per entry.
  std::string listing() const;

 private:
  enum class Kind { boolean, text, list };
  struct Spec {
    std::string name;
    Kind kind;
    void* target;
    std::string placeholder;
    std::string help;
  };
  const Spec* find(std::string_view name) const;

  std::vector<Spec> specs_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

// One subcommand's texts: its synopsis ("sign --key FILE DOC") and a description.
struct CommandHelp {
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;  // one line for the tool's overview
  std::string_view details;  // paragraphs printed under the synopsis
};

// Prints "usage: morvika-release <synopsis>", the details and the flag listing to out.
void print_help(std::ostream& out, const CommandHelp& help, const Flags& flags);

// "morvika-release <name>: <message>", the usage line and a pointer to --help, on standard
// error; returns kExitUsage.
int usage_error(const Io& io, const CommandHelp& help, std::string_view message);

// "morvika-release <name>: <message>" on standard error; returns kExitFailure.
int failure(const Io& io, const CommandHelp& help, std::string_view message);

}  // namespace morvika::maker
