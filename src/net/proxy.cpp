#include "net/proxy.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/url.hpp"

namespace morvika::net {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Entries of a list separated by ';', ',' or white space.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = list.find_first_of("; ,\t\r\n", i);
    const std::string_view e = list.substr(i, end == std::string_view::npos ? end : end - i);
    if (!e.empty()) out.push_back(e);
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

// '*' matches any run of characters; letter case is ignored.
bool wildcard(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view bypass, const base::URL& url) {
  for (std::string_view e : entries(bypass)) {
    if (e == "<local>") {
      if (url.hostname.find('.') == std::string::npos) return true;
      continue;
    }
    if (const auto scheme = e.find("://"); scheme != std::string_view::npos) {
      if (e.substr(0, scheme) != url.scheme) continue;
      e.remove_prefix(scheme + 3);
    }
    if (wildcard(e, url.hostname) || wildcard(e, url.host)) return true;
  }
  return false;
}

// The proxy a list names for https: its "https=" entry, else its first plain entry; ""
// when it names none (a list of "http=" entries only leaves https direct).
std::string pick(std::string_view list) {
  std::string_view plain;
  for (std::string_view e : entries(list)) {
    const auto eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (plain.empty()) plain = e;
      continue;
    }
    std::string scheme(e.substr(0, eq));
    for (char& c : scheme)
      c = lower(c);
    if (scheme == "https" && eq + 1 < e.size()) {
      plain = e.substr(eq + 1);
      break;
    }
  }
  if (plain.empty()) return "";
  if (plain.find("://") != std::string_view::npos) return std::string(plain);
  return "http://" + std::string(plain);
}

}  // namespace

std::optional<std::string> ChooseProxy(std::string_view url, const sys::Getenv& getenv,
                                       const SystemProxyAPI& api) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (getenv && !getenv(name).empty()) return std::nullopt;
  }
  if (!api.settings) return std::nullopt;
  const std::optional<SystemProxySettings> s = api.settings();
  if (!s) return std::nullopt;
  auto parsed = base::parse_url(url);
  if (!parsed) return std::nullopt;  // the request fails on its own

  if ((s->auto_detect || !s->auto_config_url.empty()) && api.for_url) {
    // A script that cannot be found or run leaves the fixed settings, as browsers do.
    if (const auto list = api.for_url(url, *s)) return pick(*list);
  }
  if (s->proxy.empty() || bypassed(s->bypass, *parsed)) return "";
  return pick(s->proxy);
}

ProxyFor SystemProxy(std::string_view goos, sys::Getenv getenv, SystemProxyAPI api) {
  if (goos != "windows") return {};
  // Reading the settings and running a script can take a while: once per client, and once
  // per scheme and host.
  struct Cache {
    std::mutex mu;
    bool read = false;
    std::optional<SystemProxySettings> settings;
    std::map<std::string, std::optional<std::string>, std::less<>> scripts;
  };
  auto cache = std::make_shared<Cache>();
  SystemProxyAPI cached;
  cached.settings = [cache, api] {
    std::lock_guard lock(cache->mu);
    if (!cache->read && api.settings) cache->settings = api.settings();
    cache->read = true;
    return cache->settings;
  };
  cached.for_url = [cache, api](std::string_view url, const SystemProxySettings& s) {
    auto parsed = base::parse_url(url);
    const std::string key = parsed ? parsed->scheme + "://" + parsed->host : std::string(url);
    std::lock_guard lock(cache->mu);
    auto it = cache->scripts.find(key);
    if (it == cache->scripts.end()) {
      it = cache->scripts.emplace(key, api.for_url ? api.for_url(url, s) : std::nullopt).first;
    }
    return it->second;
  };
  return [getenv = std::move(getenv), cached](std::string_view url) {
    return ChooseProxy(url, getenv, cached);
  };
}

}  // namespace morvika::net
