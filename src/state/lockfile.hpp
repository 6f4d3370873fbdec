// The one step of the run lock that differs per system: putting a file in place without ever
// replacing one that is there.
#pragma once

#include <string>

#include "base/error.hpp"

namespace morvika::state {

enum class Moved { moved, exists };

// Moves the file from to to, unless something (a file, a folder, a link) is at to already;
// then from stays where it is. Of several callers racing for the same to, exactly one moves.
Result<Moved> moveNoReplace(const std::string& from, const std::string& to);

}  // namespace morvika::state
