// morvika-release, the maker's release tool: keys, signatures, releases of the extension
// and of the updater, the extension's identity, and a development server.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace morvika::maker {

// Runs the tool with the arguments after the program name; returns the exit code: 0 success,
// 1 failure, 2 usage error.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace morvika::maker
