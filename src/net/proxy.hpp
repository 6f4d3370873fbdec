// Which proxy a request goes through where users never set proxy variables: on Windows, the
// user's own Internet settings (a fixed proxy with its bypass list, or an automatic
// configuration script), unless https_proxy or HTTPS_PROXY is set, which libcurl honours.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "sys/env.hpp"

namespace morvika::net {

// The per-user Internet settings as the system reports them.
struct SystemProxySettings {
  bool auto_detect = false;     // find a configuration script on the network (WPAD)
  std::string auto_config_url;  // the configuration script's address
  std::string proxy;            // "host:port" or "https=host:port;http=host:port"
  std::string bypass;           // "<local>;*.corp.example;10.*"
};

// The system's side: its settings, and what the configuration script says for an address
// (a proxy list as in SystemProxySettings::proxy, "" for direct); nothing when it cannot
// be read or resolved.
struct SystemProxyAPI {
  std::function<std::optional<SystemProxySettings>()> settings;
  std::function<std::optional<std::string>(std::string_view url, const SystemProxySettings&)>
      for_url;
};

// The real one on Windows; on other systems it reports nothing.
SystemProxyAPI system_proxy_api();

// The proxy for url: nothing when libcurl should choose (a proxy variable is set, or there
// are no system settings), "" for a direct connection, otherwise "http://host:port".
std::optional<std::string> ChooseProxy(std::string_view url, const sys::Getenv& getenv,
                                       const SystemProxyAPI& api);

// The client's proxy choice for a run on goos: the system settings on "windows" (read once,
// script answers kept per host), libcurl's own choice elsewhere (an empty function).
ProxyFor SystemProxy(std::string_view goos, sys::Getenv getenv,
                     SystemProxyAPI api = system_proxy_api());

}  // namespace morvika::net
