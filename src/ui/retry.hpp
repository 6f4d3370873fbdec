// Whether running the updater again can mend a failure, decided from the error's kind.
#pragma once

#include "base/error.hpp"

namespace morvika::ui {

enum class Retry {
  later,       // the network, the server, a lock or a busy file: a later run can succeed
  maker,       // the download failed its checks: only a new release from the maker mends it
  disk,        // the disk is full or cannot be written: room or a working disk first
  permission,  // this account may not change the folder: the permission first
};

Retry RetryOf(const Error& e);

// The catalogue key of the sentence that says so.
std::string_view RetryKey(Retry r);

}  // namespace morvika::ui
