// What an update does with a folder, from its version and the release's.
#pragma once

#include <string_view>

namespace morvika::update {

enum class Action { Update = 0, UpToDate = 1, Newer = 2, NotMorvika = 3 };

// "update", "up-to-date", "newer", "not-morvika".
std::string_view String(Action a);

// force installs a release of the folder's own version again; a folder newer than the
// release stays Newer with or without it.
Action Decide(std::string_view installed, bool found, std::string_view release, bool force);

}  // namespace morvika::update
