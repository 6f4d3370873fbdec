// An in-process HTTPS server on loopback for tests: real TLS with a test CA made at start,
// a certificate for the build's site and CDN hosts, "localhost" and 127.0.0.1, and routes
// that serve bytes, statuses, redirect chains, slow and cut bodies and lying lengths.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http.hpp"

namespace morvika::testing {

class HttpsServer {
 public:
  HttpsServer();  // listens on 127.0.0.1, a free port
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  // PEM file of the test CA (trust anchor for clients).
  const std::string& ca_file() const;
  // PEM files of the server's certificate and key (for other servers in tests, e.g. nginx).
  const std::string& cert_file() const;
  const std::string& key_file() const;

  // 200 with body.
  void serve(const std::string& path, std::string body);
  // code with body.
  void status(const std::string& path, int code, std::string body = "");
  // code with the headers and body, whatever the request (its Range too): answers to range
  // requests that a server might give.
  void fixed(const std::string& path, int code,
             std::vector<std::pair<std::string, std::string>> headers, std::string body);
  // code (301, 302, 303, 307, 308) with Location: location.
  void redirect(const std::string& path, const std::string& location, int code = 302);
  // 200, body sent in chunks of chunk_size with a pause before each chunk.
  void slow(const std::string& path, std::string body, std::chrono::milliseconds pause,
            std::size_t chunk_size = 1024);
  // 200, Content-Length: declared, then only body is sent and the connection closed.
  void cut(const std::string& path, std::string body, std::int64_t declared);
  // 200 with chunked transfer encoding: no length declared.
  void chunked(const std::string& path, std::string body);
  // A file that can be resumed: ETag: etag, and a request with "Range: bytes=N-" gets 206
  // with the rest unless its If-Range names another validator (then 200, the whole file).
  // The first answer stops after cut_at bytes of the file and closes the connection.
  void resumable(const std::string& path, std::string body, std::string etag,
                 std::int64_t cut_at = -1);
  // A file that serves single ranges ("Range: bytes=a-b" gets 206 with that span) and
  // answers a request for several ranges with several_code and no body, as some servers and
  // caches do; no Range gets 200 with the whole file.
  void one_range(const std::string& path, std::string body, int several_code);
  // 200 with cached to a request without a query string, as a cache in front of the origin
  // answers it, and with origin to one with a query string, which such caches pass on.
  void cached(const std::string& path, std::string cached, std::string origin);
  // Bytes of response bodies sent for path so far.
  std::int64_t bytes_sent(const std::string& path) const;

  // TLS connections accepted so far, and requests seen for one path.
  int connections() const;
  int requests(const std::string& path) const;
  // Request header value of the last request for path ("" when none).
  std::string last_header(const std::string& path, const std::string& name) const;

  // CONNECT_TO entries mapping the site and CDN hosts (port 443) and localhost:443 here.
  std::vector<std::string> connect_to() const;
  // o, made to trust the test CA and to map the hosts here.
  net::Options client_options(net::Options o = {}) const;
  // "https://<site host>" + path, as the program builds addresses.
  std::string site_url(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvika::testing
