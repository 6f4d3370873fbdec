// The name and version the updater gives servers with each request.
#pragma once

#include <string>

namespace morvika::net {

// "User-Agent: <the updater's agent name>/<version>", e.g. "User-Agent: MorvikaUpdater/1.0.2".
std::string UserAgentHeader();

}  // namespace morvika::net
