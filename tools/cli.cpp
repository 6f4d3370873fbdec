/*
 * Parses a subcommand's arguments by splitting them itself and prints its help and error texts.
 * Flags are registered first, each as a spec holding an untyped pointer to its target. Parse then
 * puts positional arguments and every value of a list flag straight into place. It hands the
 * remaining flag tokens to a base::FlagSet that it builds from the boolean and text specs only,
 * which fills their targets and reports unknown flags. Each call to Parse appends to the
 * positional arguments. listing, print_help, usage_error and failure turn the same specs and
 * CommandHelp texts into output and exit codes.
 */
#include "tools/cli.hpp"

#include <fmt/format.h>

#include "base/flags.hpp"

namespace morvika::maker {

void Flags::Bool(std::string name, bool* target, std::string help) {
  // The target is stored untyped and cast back by kind in Parse, so it must point to a value of
  // that kind that outlives Parse.
  specs_.push_back({std::move(name), Kind::boolean, target, "", std::move(help)});
}

void Flags::String(std::string name, std::string* target, std::string placeholder,
                   std::string help) {
  specs_.push_back({std::move(name), Kind::text, target, std::move(placeholder), std::move(help)});
}

void Flags::List(std::string name, std::vector<std::string>* target, std::string placeholder,
                 std::string help) {
  specs_.push_back({std::move(name), Kind::list, target, std::move(placeholder), std::move(help)});
}

// Linear search; with a repeated name the first spec registered wins.
const Flags::Spec* Flags::find(std::string_view name) const {
  for (const auto& s : specs_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<void> Flags::Parse(const std::vector<std::string>& args) {
  // Sort the arguments into flag tokens for base::FlagSet, repeatable flags and positional
  // arguments, keeping a text flag together with a value given as the next argument.
  std::vector<std::string> single;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after "--" is positional, even arguments that start with a dash.
      positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
      break;
    }
    // A lone "-" and any word without a leading dash are positional, and flags after them are
    // still parsed.
    if (a.size() < 2 || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
    std::string_view name = a;
    // One or two dashes are accepted, so "-out" and "--out" name the same flag.
    name.remove_prefix(a[1] == '-' ? 2 : 1);
    const auto eq = name.find('=');
    // eq > 0 keeps "--=x" from counting as joined; its name stays "=x".
    const bool joined = eq != std::string_view::npos && eq > 0;
    if (joined) name = name.substr(0, eq);
    if (name == "h" || name == "help") {
      help_ = true;
      continue;
    }
    const Spec* spec = find(name);
    if (spec && spec->kind == Kind::list) {
      auto* list = static_cast<std::vector<std::string>*>(spec->target);
      if (joined) {
        // The value runs from the first '=' of the argument, so "--file=a=b" adds "a=b".
        list->push_back(a.substr(a.find('=') + 1));
      } else if (i + 1 < args.size()) {
        list->push_back(args[++i]);
      } else {
        return base::fail(Error(fmt::format("flag needs an argument: -{}", name)));
      }
      continue;
    }
    single.push_back(a);
    // A text flag's separate value moves along with it. Example: "DIR --port 8443" gives single
    // {"--port", "8443"} and positional {"DIR"}. A word after a boolean or unknown flag stays
    // positional.
    if (spec && spec->kind == Kind::text && !joined && i + 1 < args.size()) {
      single.push_back(args[++i]);
    }
  }

  // List flags are already handled and help was consumed above, so FlagSet never sees either.
  base::FlagSet set;
  for (const auto& s : specs_) {
    if (s.kind == Kind::boolean) set.Bool(s.name, static_cast<bool*>(s.target), s.help);
    if (s.kind == Kind::text) set.String(s.name, static_cast<std::string*>(s.target), s.help);
  }
  return set.Parse(single);
}

std::string Flags::listing() const {
  std::string out;
  for (const auto& s : specs_) {
    // Each entry is "  --name PLACEHOLDER" followed by the help text indented eight spaces.
    out += fmt::format("  --{}", s.name);
    if (!s.placeholder.empty()) out += " " + s.placeholder;
    out += fmt::format("\n        {}\n", s.help);
  }
  return out;
}

void print_help(std::ostream& out, const CommandHelp& help, const Flags& flags) {
  out << "usage: morvika-release " << help.synopsis << "\n\n" << help.details;
  const std::string listing = flags.listing();
  // The "flags:" heading is left out when no flag is registered.
  if (!listing.empty()) out << "\nflags:\n" << listing;
  out.flush();
}

int usage_error(const Io& io, const CommandHelp& help, std::string_view message) {
  io.err << "morvika-release " << help.name << ": " << message << "\n"
         << "usage: morvika-release " << help.synopsis << "\n"
         << "Run 'morvika-release " << help.name << " --help' for details.\n";
  io.err.flush();
  return kExitUsage;
}

int failure(const Io& io, const CommandHelp& help, std::string_view message) {
  io.err << "morvika-release " << help.name << ": " << message << "\n";
  io.err.flush();
  return kExitFailure;
}

}  // namespace morvika::maker
