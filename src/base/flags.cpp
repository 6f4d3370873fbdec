/*
 * Parses command-line flags into caller-owned bool and string variables registered beforehand.
 * Parse walks args left to right and stops at the first argument that is not a flag, at a lone
 * "-", or after "--", keeping what remains for Args(). Each name is looked up exactly, in
 * registration order, so a duplicate name resolves to the first registration.
 */
#include "base/flags.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/quote.hpp"

namespace morvika::base {

namespace {

// The spellings strconv.ParseBool knows.
std::optional<bool> parse_bool(std::string_view s) {
  // Only these twelve spellings are booleans, so "yes" or "TrUe" is rejected.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), target, nullptr, std::move(usage)});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), nullptr, target, std::move(usage)});
}

const FlagSet::Flag* FlagSet::lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  // Records args from the current index onward. It is called on every exit, so Args() is set even
  // when Parse fails.
  auto finish = [&] { rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument without a leading dash ends the flags and stays in Args().
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      // A bare "--" is consumed and ends parsing, so the next argument is kept even if it starts
      // with a dash.
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Three dashes, or a name that starts with "=", is a syntax error.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return fail(Error(fmt::format("bad flag syntax: {}", s)));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The split is at the first "=" after the first character, so "-x=1" gives name "x" and value
    // "1".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = lookup(name);
    if (!flag) {
      finish();
      if (name == "help" || name == "h") return fail(Error("flag: help requested"));
      return fail(Error(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (flag->b) {
      // A bare boolean sets true and never takes the next argument, so "-v false" leaves "false"
      // as an operand.
      if (!has_value) {
        *flag->b = true;
        continue;
      }
      auto v = parse_bool(value);
      if (!v) {
        finish();
        return fail(Error(
            fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name)));
      }
      *flag->b = *v;
      continue;
    }
    // A text flag without "=" takes the next argument whatever it looks like, even one that starts
    // with a dash.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    // A text flag in the last position has no value and fails.
    if (!has_value) {
      finish();
      return fail(Error(fmt::format("flag needs an argument: -{}", name)));
    }
    *flag->s = value;
  }
  finish();
  return {};
}

}  // namespace morvika::base
