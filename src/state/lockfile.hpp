// The steps of the run lock that differ per system: putting a file in place without ever
// replacing one that is there, and keeping the lock's own steps of all runs one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace morvika::state {

enum class Moved { moved, exists };

// Moves the file from to to, unless something (a file, a folder, a link) is at to already;
// then from stays where it is. Of several callers racing for the same to, exactly one moves.
Result<Moved> moveNoReplace(const std::string& from, const std::string& to);

// Held while a run takes, breaks or releases the lock of dataDir, so that no two runs do so at
// the same moment: a run that judged a lock stale cannot remove one that another run took in
// the meantime. The system drops it when the process ends, however it ends, so it never needs
// breaking itself; it is held for the length of one step, never for a run. Where it cannot be
// had (a folder that cannot be opened), the steps go on without it.
class LockSteps {
 public:
  explicit LockSteps(const std::string& dataDir);
  ~LockSteps();
  LockSteps(const LockSteps&) = delete;
  LockSteps& operator=(const LockSteps&) = delete;

 private:
  std::intptr_t held_ = -1;  // the locked folder's descriptor; the mutex's handle on Windows
};

}  // namespace morvika::state
