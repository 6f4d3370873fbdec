// A command-line flag parser with these rules and messages: one or two
// leading dashes, "=" or the next argument for text values, bare or "=value" for booleans,
// parsing stops at the first non-flag or after "--". It returns errors instead of exiting
// and prints nothing itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvika::base {

class FlagSet {
 public:
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);

  // Parses args; on success Args() holds what follows the flags.
  Result<void> Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string usage;
  };
  const Flag* lookup(std::string_view name) const;

  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace morvika::base
