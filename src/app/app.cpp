#include "app/app.hpp"

#include <cstdio>

#include "build_settings.hpp"

namespace morvika::app {

int realMain(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--version" || args[0] == "-v")) {
    std::printf("%s\n", std::string(settings::kVersion).c_str());
    return 0;
  }
  return 3;
}

}  // namespace morvika::app
