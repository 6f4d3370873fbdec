// A small HTTP proxy on loopback for tests, as a company network has one: it answers CONNECT
// requests by opening a tunnel (hosts mapped to local ports, so the real host names reach
// a local server) and records every target it was asked for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace morvika::testing {

class ConnectProxy {
 public:
  // routes: "host:port" of a CONNECT request to the 127.0.0.1 port it reaches; anything else
  // gets 502. Listens on 127.0.0.1, a free port.
  explicit ConnectProxy(std::map<std::string, int> routes);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", as https_proxy names it.
  std::string url() const;
  // The CONNECT targets seen so far, in order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvika::testing
