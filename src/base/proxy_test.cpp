#include "base/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace morvika::base::http {
namespace {

// A name missing from the map reads as empty, like an unset variable.
Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

SystemProxySettings with(std::string proxy, std::string bypass = "", std::string script = "",
                         bool detect = false) {
  SystemProxySettings s;
  s.proxy = std::move(proxy);
  s.bypass = std::move(bypass);
  s.auto_config_url = std::move(script);
  s.auto_detect = detect;
  return s;
}

// The second callback gives the same answer for every script lookup. Here nullopt plays the part
// of a script that was not found, as in the last case below.
SystemProxyAPI fixed(SystemProxySettings s, std::optional<std::string> script = std::nullopt) {
  return {[s] { return std::optional(s); },
          [script](std::string_view, const SystemProxySettings&) { return script; }};
}

TEST(ChooseProxy, FollowsTheSystemSettings) {
  const std::string url = "https://downloads.example.com/downloads/latest.json";
  struct Case {
    const char* what;
    SystemProxySettings settings;
    std::optional<std::string> script;
    std::optional<std::string> want;
  };
  // A per-scheme list uses its https entry because the URL is https. A script answer may list
  // several proxies separated by ";", and only the first is used. An empty script answer means
  // direct, even when a fixed proxy is set.
  const std::vector<Case> cases = {
      {"no proxy set", with(""), std::nullopt, ""},
      {"one proxy for every scheme", with("proxy.corp:3128"), std::nullopt,
       "http://proxy.corp:3128"},
      {"per-scheme list", with("http=web.corp:80;https=secure.corp:8443"), std::nullopt,
       "http://secure.corp:8443"},
      {"per-scheme list without https", with("http=web.corp:80;ftp=ftp.corp:21"), std::nullopt, ""},
      {"bypassed by wildcard", with("proxy.corp:3128", "<local>;*.EXAMPLE.com"), std::nullopt, ""},
      {"bypass list naming other hosts", with("proxy.corp:3128", "<local>;10.*"), std::nullopt,
       "http://proxy.corp:3128"},
      {"script names a proxy", with("", "", "http://wpad.corp/proxy.pac"),
       "pac.corp:8080; backup.corp:8080", "http://pac.corp:8080"},
      {"script says direct", with("proxy.corp:3128", "", "", true), "", ""},
      {"script not found: the fixed proxy stays", with("proxy.corp:3128", "", "", true),
       std::nullopt, "http://proxy.corp:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseProxy(url, env_of({}), fixed(c.settings, c.script)), c.want) << c.what;
  }
}

TEST(ChooseProxy, LocalBypassMatchesNamesWithoutDots) {
  const SystemProxyAPI api = fixed(with("proxy.corp:3128", "<local>"));
  // "<local>" bypasses only host names without a dot, so "intranet" goes direct while
  // "intranet.corp" still takes the proxy.
  EXPECT_EQ(ChooseProxy("https://intranet/x", env_of({}), api), "");
  EXPECT_EQ(ChooseProxy("https://intranet.corp/x", env_of({}), api), "http://proxy.corp:3128");
}

TEST(ChooseProxy, EnvironmentOrMissingSettingsLeaveItToLibcurl) {
  const SystemProxyAPI api = fixed(with("proxy.corp:3128"));
  // When any of these variables is set, the environment already names a proxy, so the answer is
  // nullopt and libcurl reads the variable itself.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    EXPECT_EQ(ChooseProxy("https://a.example/", env_of({{name, "http://127.0.0.1:1"}}), api),
              std::nullopt)
        << name;
  }
  // A default SystemProxyAPI, or one whose settings reader returns nothing, also gives nullopt.
  EXPECT_EQ(ChooseProxy("https://a.example/", env_of({}), SystemProxyAPI{}), std::nullopt);
  EXPECT_EQ(ChooseProxy("https://a.example/", env_of({}),
                        {[] { return std::optional<SystemProxySettings>(); }, nullptr}),
            std::nullopt);
}

TEST(SystemProxy, OnlyOnWindowsAndReadsTheSettingsOnce) {
  int reads = 0, scripts = 0;
  SystemProxyAPI api{[&] {
                       ++reads;
                       return std::optional(with("", "", "", true));
                     },
                     [&](std::string_view, const SystemProxySettings&) {
                       ++scripts;
                       return std::optional<std::string>("pac.corp:8080");
                     }};
  EXPECT_FALSE(SystemProxy("linux", env_of({}), api));
  EXPECT_FALSE(SystemProxy("darwin", env_of({}), api));
  // Only "windows" gets a chooser. Across the three calls the settings are read once, and the
  // script is asked once per host, so the two a.example URLs share one answer.
  const ProxyFor choose = SystemProxy("windows", env_of({}), api);
  ASSERT_TRUE(choose);
  EXPECT_EQ(choose("https://a.example/latest.json"), "http://pac.corp:8080");
  EXPECT_EQ(choose("https://a.example/latest.json.sig"), "http://pac.corp:8080");
  EXPECT_EQ(choose("https://cdn.example/x.zip"), "http://pac.corp:8080");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(scripts, 2);  // one per host
}

}  // namespace
}  // namespace morvika::base::http
