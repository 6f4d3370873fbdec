// Outside Windows the proxy comes from the environment, which libcurl reads itself.
#include "base/proxy.hpp"

namespace morvika::base::http {

SystemProxyAPI system_proxy_api() {
  return {};
}

}  // namespace morvika::base::http
