#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace morvika::net {
namespace {

sys::Getenv env_of(std::map<std::string, std::string> vars) {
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
  EXPECT_EQ(ChooseProxy("https://intranet/x", env_of({}), api), "");
  EXPECT_EQ(ChooseProxy("https://intranet.corp/x", env_of({}), api), "http://proxy.corp:3128");
}

TEST(ChooseProxy, EnvironmentOrMissingSettingsLeaveItToLibcurl) {
  const SystemProxyAPI api = fixed(with("proxy.corp:3128"));
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    EXPECT_EQ(ChooseProxy("https://a.example/", env_of({{name, "http://127.0.0.1:1"}}), api),
              std::nullopt)
        << name;
  }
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
  const ProxyFor choose = SystemProxy("windows", env_of({}), api);
  ASSERT_TRUE(choose);
  EXPECT_EQ(choose("https://a.example/latest.json"), "http://pac.corp:8080");
  EXPECT_EQ(choose("https://a.example/latest.json.sig"), "http://pac.corp:8080");
  EXPECT_EQ(choose("https://cdn.example/x.zip"), "http://pac.corp:8080");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(scripts, 2);  // one per host
}

}  // namespace
}  // namespace morvika::net

#ifdef _WIN32
// winsock2.h before windows.h, which would bring the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <thread>

namespace morvika::net {
namespace {

// The per-user Internet settings as the Internet Options dialog stores them: a header
// (version 0x46, a change counter, flags), then the proxy, the bypass list and the script
// address, each a 32-bit length and its bytes.
std::string connection_settings(DWORD flags, std::string_view proxy, std::string_view bypass,
                                std::string_view script) {
  std::string blob;
  auto dword = [&](DWORD v) { blob.append(reinterpret_cast<const char*>(&v), sizeof v); };
  dword(0x46);
  dword(1);
  dword(flags);
  for (std::string_view s : {proxy, bypass, script}) {
    dword(static_cast<DWORD>(s.size()));
    blob.append(s);
  }
  blob.append(32, '\0');
  return blob;
}

// Sets the current user's settings for the test's length, and puts back what was there.
class UserSettings {
 public:
  static constexpr const char* kKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  UserSettings() {
    RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                    nullptr);
    DWORD size = 0;
    had_ = RegQueryValueExA(key_, "DefaultConnectionSettings", nullptr, nullptr, nullptr, &size) ==
           ERROR_SUCCESS;
    saved_.resize(size);
    if (had_) {
      RegQueryValueExA(key_, "DefaultConnectionSettings", nullptr, nullptr,
                       reinterpret_cast<BYTE*>(saved_.data()), &size);
    }
  }
  ~UserSettings() {
    if (had_) {
      set(saved_);
    } else {
      RegDeleteValueA(key_, "DefaultConnectionSettings");
    }
    RegCloseKey(key_);
  }
  void set(const std::string& blob) {
    RegSetValueExA(key_, "DefaultConnectionSettings", 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
  }

 private:
  HKEY key_ = nullptr;
  bool had_ = false;
  std::string saved_;
};

// Serves one automatic configuration script over plain HTTP on 127.0.0.1, as a company's
// web proxy auto-discovery server would.
class ScriptServer {
 public:
  explicit ScriptServer(std::string script) : script_(std::move(script)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET c = accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;  // closed by the destructor
        char buf[4096];
        recv(c, buf, sizeof buf, 0);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(script_.size()) + "\r\n\r\n" + script_;
        send(c, answer.data(), static_cast<int>(answer.size()), 0);
        shutdown(c, SD_SEND);
        closesocket(c);
      }
    });
  }
  ~ScriptServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }

 private:
  std::string script_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

bool under_wine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(SystemProxyWindows, ReadsTheUserSettings) {
  // It changes the user's real settings for a moment: only in a throwaway wine prefix.
  if (!under_wine()) GTEST_SKIP() << "changes the user's Internet settings";
  UserSettings user;
  user.set(connection_settings(2 | 4, "proxy.corp:3128", "<local>;*.corp",
                               "http://wpad.corp/proxy.pac"));
  const auto s = system_proxy_api().settings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy, "proxy.corp:3128");
  EXPECT_EQ(s->bypass, "<local>;*.corp");
  EXPECT_EQ(s->auto_config_url, "http://wpad.corp/proxy.pac");

  // The whole choice as a run on Windows makes it: the script cannot be fetched here, so the
  // fixed proxy stays, except for the bypassed hosts and when the environment names one.
  const ProxyFor choose = SystemProxy("windows", [](const std::string&) { return ""; });
  EXPECT_EQ(choose("https://downloads.example.com/latest.json"), "http://proxy.corp:3128");
  EXPECT_EQ(choose("https://intranet.corp/latest.json"), "");
  const ProxyFor env = SystemProxy("windows", [](const std::string& name) {
    return name == "HTTPS_PROXY" ? "http://127.0.0.1:1" : "";
  });
  EXPECT_EQ(env("https://downloads.example.com/latest.json"), std::nullopt);

  user.set(connection_settings(1, "", "", ""));
  const auto direct = system_proxy_api().settings();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->proxy, "");
  EXPECT_FALSE(direct->auto_detect);
}

// The system runs the script itself (WinHTTP fetches and evaluates it).
TEST(SystemProxyWindows, RunsTheAutomaticConfigurationScript) {
  ScriptServer pac(
      "function FindProxyForURL(url, host) {\n"
      "  if (shExpMatch(host, \"*.corp\")) return \"DIRECT\";\n"
      "  return \"PROXY pac.corp:8080; DIRECT\";\n"
      "}\n");
  SystemProxySettings s;
  s.auto_config_url = pac.url();
  const SystemProxyAPI api = system_proxy_api();
  const auto script = api.for_url("https://downloads.example.com/latest.json", s);
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "pac.corp:8080");
  EXPECT_EQ(ChooseProxy("https://downloads.example.com/latest.json",
                        [](const std::string&) { return ""; },
                        {[s] { return std::optional(s); }, api.for_url}),
            "http://pac.corp:8080");
  EXPECT_EQ(api.for_url("https://intranet.corp/latest.json", s), "");
}

}  // namespace
}  // namespace morvika::net
#endif
