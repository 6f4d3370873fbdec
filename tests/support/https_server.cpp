#include "tests/support/https_server.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "build_settings.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "https_server: %s\n", what);
  std::abort();
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) die("key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // A little in the past, so clocks that differ by a moment still accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("morvika tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  add_ext(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    const std::string san = std::string("DNS:") + std::string(settings::kSiteHost) +
                            ",DNS:" + std::string(settings::kCDNHost) +
                            ",DNS:localhost,IP:127.0.0.1";
    add_ext(cert, signer, NID_subject_alt_name, san.c_str());
  }
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) die("signing failed");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || PEM_write_X509(f, cert) != 1) die("cannot write certificate");
  std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    die("cannot write key");
  std::fclose(f);
}

enum class Kind {
  serve,
  status,
  redirect,
  slow,
  cut,
  chunked,
  resumable,
  fixed,
  one_range,
  cached
};

struct Route {
  Kind kind = Kind::serve;
  int code = 200;
  std::string body;
  std::string location;
  std::chrono::milliseconds pause{0};
  std::size_t chunk = 1024;
  std::int64_t declared = 0;
  std::string etag;
  std::int64_t cut_at = -1;
  httplib::Headers headers;
};

struct Seen {
  int count = 0;
  httplib::Headers last_headers;
};

int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

struct HttpsServer::Impl {
  TempDir dir;
  std::string ca_file, cert_file, key_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, Route> routes;
  std::map<std::string, Seen> seen;
  std::map<std::string, std::int64_t> sent;
  std::atomic<int> connections{0};

  // Waits for d unless the server is shutting down; false when it is.
  bool pause_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !stopping_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void set(const std::string& path, Route r) {
    std::lock_guard lock(mu);
    routes[path] = std::move(r);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Route route;
    bool found = false;
    {
      std::lock_guard lock(mu);
      Seen& s = seen[req.path];
      s.count++;
      s.last_headers = req.headers;
      auto it = routes.find(req.path);
      if (it != routes.end()) {
        route = it->second;
        found = true;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const char* type = "application/octet-stream";
    switch (route.kind) {
      case Kind::serve:
        res.status = 200;
        res.set_content(route.body, type);
        return;
      case Kind::status:
        res.status = route.code;
        if (!route.body.empty()) res.set_content(route.body, type);
        return;
      case Kind::redirect:
        res.status = route.code;
        res.set_header("Location", route.location);
        return;
      case Kind::fixed: {
        // The same answer whatever the request's range.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = route.code;
        std::string content_type = type;
        for (const auto& [name, value] : route.headers) {
          if (name == "Content-Type") {
            content_type = value;
          } else {
            res.set_header(name, value);
          }
        }
        res.set_content(route.body, content_type);
        return;
      }
      case Kind::slow: {
        res.status = 200;
        auto body = std::make_shared<std::string>(std::move(route.body));
        const auto pause = route.pause;
        const std::size_t chunk = std::max<std::size_t>(route.chunk, 1);
        res.set_content_provider(
            body->size(), type,
            [this, body, pause, chunk](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
              if (!pause_for(pause)) return false;
              const std::size_t n = std::min({chunk, length, body->size() - offset});
              return sink.write(body->data() + offset, n);
            });
        return;
      }
      case Kind::cut: {
        res.status = 200;
        auto body = std::make_shared<std::string>(std::move(route.body));
        res.set_content_provider(static_cast<std::size_t>(route.declared), type,
                                 [body, declared = static_cast<std::size_t>(route.declared)](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   const std::size_t end = std::min(body->size(), declared);
                                   if (offset < end)
                                     return sink.write(body->data() + offset, end - offset);
                                   // Everything there is has been sent: give up on the declared
                                   // rest, which closes the connection.
                                   return false;
                                 });
        return;
      }
      case Kind::resumable: {
        // cpp-httplib would cut every answer to the request's range on its own; this route
        // decides itself whether the range applies.
        const std::string range = req.get_header_value("Range");
        const_cast<httplib::Request&>(req).ranges.clear();
        auto body = std::make_shared<std::string>(std::move(route.body));
        std::size_t from = 0;
        const std::string if_range = req.get_header_value("If-Range");
        if (range.starts_with("bytes=") && range.ends_with("-") &&
            (if_range.empty() || if_range == route.etag)) {
          from = std::stoull(range.substr(6, range.size() - 7));
        }
        if (from > body->size()) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
          return;
        }
        res.status = from > 0 ? 206 : 200;
        res.set_header("ETag", route.etag);
        res.set_header("Accept-Ranges", "bytes");
        if (from > 0) {
          res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(body->size() - 1) + "/" +
                                              std::to_string(body->size()));
        }
        std::size_t end = body->size();
        if (route.cut_at >= 0) {
          end = std::max(from, std::min(end, static_cast<std::size_t>(route.cut_at)));
          std::lock_guard lock(mu);
          routes[req.path].cut_at = -1;  // only the first answer is cut
        }
        const std::string path = req.path;
        res.set_content_provider(body->size() - from, type,
                                 [this, body, from, end, path](std::size_t offset, std::size_t,
                                                               httplib::DataSink& sink) {
                                   const std::size_t at = from + offset;
                                   if (at >= end)
                                     return false;  // closes the connection before the declared end
                                   const std::size_t n = std::min<std::size_t>(16 * 1024, end - at);
                                   {
                                     std::lock_guard lock(mu);
                                     sent[path] += static_cast<std::int64_t>(n);
                                   }
                                   return sink.write(body->data() + at, n);
                                 });
        return;
      }
      case Kind::cached:
        res.status = 200;
        res.set_content(req.params.empty() ? route.body : route.location, type);
        return;
      case Kind::one_range: {
        const std::string range = req.get_header_value("Range");
        const_cast<httplib::Request&>(req).ranges.clear();
        if (range.find(',') != std::string::npos) {
          res.status = route.code;
          return;
        }
        if (!range.starts_with("bytes=")) {
          res.status = 200;
          res.set_content(route.body, type);
          return;
        }
        const std::size_t dash = range.find('-');
        const std::size_t first = std::stoull(range.substr(6, dash - 6));
        const std::size_t last = std::stoull(range.substr(dash + 1));
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" +
                                            std::to_string(route.body.size()));
        res.set_content(route.body.substr(first, last - first + 1), type);
        return;
      }
      case Kind::chunked: {
        res.status = 200;
        auto body = std::make_shared<std::string>(std::move(route.body));
        res.set_chunked_content_provider(type, [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
          return sink.write(body->data() + offset, n);
        });
        return;
      }
    }
  }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.ca_file = m.dir.sub("ca.pem");
  m.cert_file = m.dir.sub("server.pem");
  m.key_file = m.dir.sub("server-key.pem");

  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "morvika test CA", 1, nullptr, nullptr);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "morvika test server", 2, ca, ca_key);
  write_cert(m.ca_file, ca);
  write_cert(m.cert_file, cert);
  write_key(m.key_file, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);

  Impl* self = &m;
  m.server = std::make_unique<httplib::SSLServer>([self](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_file(&ctx, self->cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, self->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    SSL_CTX_set_app_data(&ctx, self);
    // Counts each TLS connection once, when its first handshake completes.
    SSL_CTX_set_info_callback(&ctx, [](const SSL* ssl, int where, int) {
      if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
      SSL* s = const_cast<SSL*>(ssl);
      if (SSL_get_ex_data(s, ssl_index()) != nullptr) return;
      auto* impl = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
      SSL_set_ex_data(s, ssl_index(), impl);
      impl->connections++;
    });
    return true;
  });
  if (!m.server->is_valid()) die("cannot set up the TLS server");
  m.server->set_keep_alive_max_count(1000);
  m.server->set_keep_alive_timeout(2);
  m.server->set_read_timeout(5, 0);
  m.server->set_write_timeout(5, 0);
  m.server->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    self->handle(req, res);
  });
  m.port = m.server->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) die("cannot bind 127.0.0.1");
  // The socket already listens: connections made before the loop starts wait in the backlog.
  m.thread = std::thread([self] { self->server->listen_after_bind(); });
  // stop() only ends a loop that has started: wait for it, or a server destroyed at once
  // would never be joined.
  while (!m.server->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpsServer::port() const {
  return impl_->port;
}
const std::string& HttpsServer::ca_file() const {
  return impl_->ca_file;
}
const std::string& HttpsServer::cert_file() const {
  return impl_->cert_file;
}
const std::string& HttpsServer::key_file() const {
  return impl_->key_file;
}

void HttpsServer::serve(const std::string& path, std::string body) {
  Route r;
  r.kind = Kind::serve;
  r.body = std::move(body);
  impl_->set(path, std::move(r));
}

void HttpsServer::fixed(const std::string& path, int code,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string body) {
  Route r;
  r.kind = Kind::fixed;
  r.code = code;
  r.headers = httplib::Headers(headers.begin(), headers.end());
  r.body = std::move(body);
  impl_->set(path, std::move(r));
}

void HttpsServer::status(const std::string& path, int code, std::string body) {
  Route r;
  r.kind = Kind::status;
  r.code = code;
  r.body = std::move(body);
  impl_->set(path, std::move(r));
}

void HttpsServer::redirect(const std::string& path, const std::string& location, int code) {
  Route r;
  r.kind = Kind::redirect;
  r.code = code;
  r.location = location;
  impl_->set(path, std::move(r));
}

void HttpsServer::slow(const std::string& path, std::string body, std::chrono::milliseconds pause,
                       std::size_t chunk_size) {
  Route r;
  r.kind = Kind::slow;
  r.body = std::move(body);
  r.pause = pause;
  r.chunk = chunk_size;
  impl_->set(path, std::move(r));
}

void HttpsServer::cut(const std::string& path, std::string body, std::int64_t declared) {
  Route r;
  r.kind = Kind::cut;
  r.body = std::move(body);
  r.declared = declared;
  impl_->set(path, std::move(r));
}

void HttpsServer::chunked(const std::string& path, std::string body) {
  Route r;
  r.kind = Kind::chunked;
  r.body = std::move(body);
  impl_->set(path, std::move(r));
}

void HttpsServer::resumable(const std::string& path, std::string body, std::string etag,
                            std::int64_t cut_at) {
  Route r;
  r.kind = Kind::resumable;
  r.body = std::move(body);
  r.etag = std::move(etag);
  r.cut_at = cut_at;
  impl_->set(path, std::move(r));
}

void HttpsServer::cached(const std::string& path, std::string cached, std::string origin) {
  Route r;
  r.kind = Kind::cached;
  r.body = std::move(cached);
  r.location = std::move(origin);  // the origin's body
  impl_->set(path, std::move(r));
}

void HttpsServer::one_range(const std::string& path, std::string body, int several_code) {
  Route r;
  r.kind = Kind::one_range;
  r.body = std::move(body);
  r.code = several_code;
  impl_->set(path, std::move(r));
}

std::int64_t HttpsServer::bytes_sent(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sent.find(path);
  return it == impl_->sent.end() ? 0 : it->second;
}

int HttpsServer::connections() const {
  return impl_->connections.load();
}

int HttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->seen.find(path);
  return it == impl_->seen.end() ? 0 : it->second.count;
}

std::string HttpsServer::last_header(const std::string& path, const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->seen.find(path);
  if (it == impl_->seen.end()) return "";
  for (const auto& [key, value] : it->second.last_headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return "";
}

std::vector<std::string> HttpsServer::connect_to() const {
  const std::string to = ":127.0.0.1:" + std::to_string(impl_->port);
  return {std::string(settings::kSiteHost) + ":443" + to,
          std::string(settings::kCDNHost) + ":443" + to, "localhost:443" + to};
}

net::Options HttpsServer::client_options(net::Options o) const {
  o.ca_file = impl_->ca_file;
  o.connect_to = connect_to();
  return o;
}

std::string HttpsServer::site_url(const std::string& path) const {
  return "https://" + std::string(settings::kSiteHost) + path;
}

}  // namespace morvika::testing
