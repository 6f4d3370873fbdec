// The user's Internet settings through WinHTTP: the settings as the Internet Options dialog
// keeps them, and the automatic configuration script run by the system's own resolver.
#include <windows.h>
#include <winhttp.h>

#include "identity/identity.hpp"
#include "net/proxy.hpp"
#include "sys/wide_windows.hpp"

namespace morvika::net {

namespace {

// Takes over a text WinHTTP allocated, and frees it.
std::string take(LPWSTR text) {
  if (!text) return "";
  std::string out = sys::narrow(text);
  GlobalFree(text);
  return out;
}

std::optional<SystemProxySettings> current_user() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&c)) return std::nullopt;
  SystemProxySettings s;
  s.auto_detect = c.fAutoDetect != FALSE;
  s.auto_config_url = take(c.lpszAutoConfigUrl);
  s.proxy = take(c.lpszProxy);
  s.bypass = take(c.lpszProxyBypass);
  return s;
}

std::optional<std::string> script_for(std::string_view url, const SystemProxySettings& s) {
  const std::wstring agent = sys::widen(identity::current().agent_name);
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  // Finding and running the script must not eat the request's own time budget.
  WinHttpSetTimeouts(session, 5000, 5000, 5000, 5000);
  const std::wstring config = sys::widen(s.auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS o{};
  if (!config.empty()) {
    o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = config.c_str();
  } else {
    o.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  o.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const std::wstring wurl = sys::widen(url);
  std::optional<std::string> out;
  if (WinHttpGetProxyForUrl(session, wurl.c_str(), &o, &info)) {
    std::string list = take(info.lpszProxy);
    (void)take(info.lpszProxyBypass);
    out = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? list : "";
  }
  WinHttpCloseHandle(session);
  return out;
}

}  // namespace

SystemProxyAPI system_proxy_api() {
  return {current_user, script_for};
}

}  // namespace morvika::net
