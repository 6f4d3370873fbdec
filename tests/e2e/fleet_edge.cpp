#include "tests/e2e/fleet_edge.hpp"

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::e2e {

namespace fs = std::filesystem;

namespace {

std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

bool ends(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

struct Edge::Server {
  httplib::SSLServer ssl;
  Server(const std::string& cert, const std::string& key) : ssl(cert.c_str(), key.c_str()) {}
};

Edge::Edge(fs::path origin, const std::atomic<long long>& now, CacheRules rules)
    : origin_(std::move(origin)), now_(now), rules_(rules) {
  const TestPki& pki = shared_pki();
  server_ = std::make_unique<Server>(pki.cert_file, pki.key_file);
  server_->ssl.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.target.empty() ? req.path : req.target;
    if (!req.ranges.empty()) ++ranged_;
    const long long now = now_.load();
    Kept k;
    {
      std::lock_guard lock(mu_);
      auto it = kept_.find(key);
      if (it != kept_.end() && now < it->second.until) {
        k = it->second;
      } else {
        k = fill(req.path, now);
        ++filled_;
        if (k.status == 200 || rules_.keepMissing) kept_[key] = k;
      }
    }
    if (k.status != 200) {
      res.status = k.status;
      res.set_content("no such file\n", "text/plain");
      return;
    }
    const std::string type =
        ends(req.path, ".json") ? "application/json" : "application/octet-stream";
    if (k.gzip) {
      // Kept as a browser's request filled it: the same body to everyone, ranges ignored.
      res.status = 200;
      res.set_header("Content-Encoding", "gzip");
      res.set_content(k.body, type);
      return;
    }
    if (req.ranges.size() > 1 && rules_.multiRange != 0) {
      ++refused_;
      res.status = rules_.multiRange;
      res.set_content("", "text/plain");
      return;
    }
    if (req.ranges.empty() && ends(req.path, ".zip")) ++wholeZips_;
    res.set_content(k.body, type);  // a Range gets 206 (several: multipart/byteranges)
  });
  port_ = server_->ssl.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the edge cannot listen");
  thread_ = std::thread([this] { server_->ssl.listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->ssl.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Edge::~Edge() {
  server_->ssl.stop();
  if (thread_.joinable()) thread_.join();
}

Edge::Kept Edge::fill(const std::string& path, long long now) const {
  Kept k;
  const fs::path file = origin_ / fs::path(path).relative_path();
  if (path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
    k.status = 404;
    k.until = now + 60;
    return k;
  }
  k.body = testing::read_text(file);
  if (ends(path, "latest.json")) {
    k.until = now + rules_.documentSeconds;
  } else if (ends(path, ".sig")) {
    k.until = now + rules_.signatureSeconds;
  } else {
    k.until = now + rules_.fileSeconds;
  }
  if (rules_.gzipDocuments && ends(path, ".json")) {
    k.body = gzip(k.body);
    k.gzip = true;
  }
  return k;
}

std::vector<std::string> Edge::connect_to() const {
  return {fmt::format("{}:443:127.0.0.1:{}", settings::kSiteHost, port_),
          fmt::format("{}:443:127.0.0.1:{}", settings::kCDNHost, port_)};
}

}  // namespace morvika::e2e
