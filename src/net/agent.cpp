#include "net/agent.hpp"

#include <fmt/format.h>

#include "build_settings.hpp"
#include "identity/identity.hpp"

namespace morvika::net {

std::string UserAgentHeader() {
  return fmt::format("User-Agent: {}/{}", identity::current().agent_name, settings::kVersion);
}

}  // namespace morvika::net
