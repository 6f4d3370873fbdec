// Outside Windows the proxy comes from the environment, which libcurl reads itself.
#include "net/proxy.hpp"

namespace morvika::net {

SystemProxyAPI system_proxy_api() {
  return {};
}

}  // namespace morvika::net
