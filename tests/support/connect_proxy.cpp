#include "tests/support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace morvika::testing {

namespace {

// Returns -1 when nothing accepts on the port, which serve turns into a 502 for the client.
int connect_local(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send() may write only part of the buffer, so it loops until all n bytes are out. MSG_NOSIGNAL
// makes a closed peer an error return rather than a SIGPIPE that would end the test process.
bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

struct ConnectProxy::Impl {
  std::map<std::string, int> routes;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::thread> tunnels;

  // Reads the request head, opens the tunnel and copies bytes both ways until one side ends.
  void serve(int client) {
    std::string head;
    char buf[16 * 1024];
    // Reads until the blank line that ends the head, or until at least 8192 bytes have come
    // without one. A single recv can also bring bytes past the head.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      pollfd p{client, POLLIN, 0};
      if (stopping || ::poll(&p, 1, 100) < 0) break;
      // A poll timeout only loops back so that stopping is checked again.
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    std::string target;
    // For "CONNECT host:443 HTTP/1.1\r\n\r\n" the target runs from offset 8 to the next space,
    // giving "host:443". A CONNECT line with no further space yields an empty target, which has no
    // route.
    if (head.starts_with("CONNECT ") && end != std::string::npos) {
      const auto space = head.find(' ', 8);
      target = head.substr(8, space == std::string::npos ? 0 : space - 8);
    }
    {
      std::lock_guard lock(mu);
      // Non-CONNECT requests are recorded by their first line, so tests can see what was asked for
      // even when it was refused.
      targets.push_back(target.empty() ? head.substr(0, head.find("\r\n")) : target);
    }
    auto route = routes.find(target);
    const int server = route == routes.end() ? -1 : connect_local(route->second);
    if (server < 0) {
      const std::string no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      send_all(client, no.data(), no.size());
      ::close(client);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = send_all(client, ok.data(), ok.size());
    // Bytes that came after the head already belong to the tunnel (the TLS hello).
    if (open && head.size() > end + 4) {
      open = send_all(server, head.data() + end + 4, head.size() - end - 4);
    }
    while (open && !stopping) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // Either side ending, failing or refusing a write closes both sockets.
        open = n > 0 && send_all(p[1 - i].fd, buf, static_cast<std::size_t>(n));
      }
    }
    ::close(server);
    ::close(client);
  }
};

// Port 0 lets the kernel choose a free port; getsockname reads it back into a, and port() reports
// it.
ConnectProxy::ConnectProxy(std::map<std::string, int> routes) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.routes = std::move(routes);
  m.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(m.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(m.listener, 16) != 0 ||
      ::getsockname(m.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(m.listener);
    throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
  }
  m.port = ntohs(a.sin_port);
  // The threads capture the Impl pointer, not this; the Impl stays at its address for as long as
  // impl_ owns it.
  Impl* self = &m;
  m.acceptor = std::thread([self] {
    while (!self->stopping) {
      pollfd p{self->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(self->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Taken because the tunnel list shares mu with targets.
      std::lock_guard lock(self->mu);
      self->tunnels.emplace_back([self, client] { self->serve(client); });
    }
  });
}

// Joins the acceptor first, so no tunnel thread is added while the list is walked. Each join waits
// at most one 100 ms poll step after that thread next checks stopping.
ConnectProxy::~ConnectProxy() {
  impl_->stopping = true;
  impl_->acceptor.join();
  for (std::thread& t : impl_->tunnels)
    t.join();
  ::close(impl_->listener);
}

int ConnectProxy::port() const {
  return impl_->port;
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace morvika::testing
