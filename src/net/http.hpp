// The HTTPS client: one libcurl easy handle per client, reused, so consecutive requests to
// one host share a TLS connection. Redirects are followed by our own loop so a caller-given
// check runs before each hop; one time budget covers the whole chain and the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/trust.hpp"

namespace morvika::net {

using ProxyFor = std::function<std::optional<std::string>(std::string_view url)>;

struct Options {
  // Whole-request limit: connection, every redirect and the body together.
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  // Runs before a redirect is followed, with the absolute address of the next request and
  // the number of requests already made. An error refuses the redirect and is returned
  // unchanged by get().
  std::function<Result<void>(const std::string& next_url, int requests_made)> check_redirect;
  // Trust anchors (PEM file) in place of the system's bundle (a hashed folder of the
  // system's stays); tests and dev builds only.
  std::string ca_file;
  // Where the system's trust store is looked for (FindTrust); the real system when not set.
  std::optional<TrustProbe> trust;
  // libcurl CONNECT_TO entries ("host:443:127.0.0.1:8443"); tests and dev builds only.
  std::vector<std::string> connect_to;
  // The proxy for a request's address: "http://host:port", "" to go direct, or nothing to
  // leave the choice to libcurl (the https_proxy and no_proxy environment variables).
  ProxyFor proxy;
};

// The head of the final response (after redirects).
struct Head {
  long status = 0;
  // As declared, when declared and when it counts the bytes the sink receives: a body that
  // arrives compressed and is decoded here has no length known in advance.
  std::optional<std::int64_t> content_length;
  // Header values as sent ("" when absent): the validators a range request can name, and
  // the range a 206 answer holds, and the type of its body (a multipart answer names its
  // boundary there), and its compression ("gzip"; "" or "identity" when sent as stored).
  std::string etag, last_modified, content_range, content_type, content_encoding;
  // Whether the body was compressed on the wire and reaches the sink decoded.
  bool decoded = false;
};

// Receives the final response: head() once before any body bytes, then body() with each
// chunk. An error from either aborts the transfer and is returned unchanged by get().
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> head(const Head& h) = 0;
  virtual Result<void> body(std::string_view chunk) = 0;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET url with the given header lines ("Name: value"). Only https is spoken, for the
  // first request and every redirect. A request without a Range header asks for a gzip
  // answer and hands the sink the decoded bytes; one with a Range header asks for the bytes
  // as stored (ranges count those) and decodes nothing, so its sink must refuse an answer
  // whose content_encoding names a compression. A compressed body that cannot be decoded
  // fails with an error that says so. Transport failures (no connection, name lookup, TLS,
  // time limit, cancellation through stop) come back as errors without a sentinel; errors
  // of check_redirect and of the sink come back unchanged.
  Result<Head> get(std::stop_token stop, std::string_view url, std::span<const std::string> headers,
                   Sink& sink);

  // Replaces Options::proxy for later requests.
  void set_proxy(ProxyFor proxy);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvika::net
