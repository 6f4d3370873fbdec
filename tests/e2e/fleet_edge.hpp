// A cache in front of the release folder, as a CDN edge or a caching proxy keeps one: every
// object is kept for its own time on a clock the caller moves, the request header
// "Cache-Control: no-cache" is not obeyed, the key is the whole request target (so a query
// string reaches the origin), and the answers it may give wrongly can be switched on: a
// gzip body kept without "Vary", refusals of requests for several ranges, a 404 kept.
// Real TLS on loopback with the end-to-end test certificate.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace morvika::e2e {

struct CacheRules {
  long long documentSeconds = 60;    // "latest.json"
  long long signatureSeconds = 60;   // its ".sig"
  long long fileSeconds = 31536000;  // zips, indexes, patches: named by version
  bool keepMissing = false;          // a 404 is kept like any answer
  bool gzipDocuments = false;        // JSON kept and served gzipped, whatever was asked
  int multiRange = 0;                // the status for a request of several ranges; 0 serves it
};

class Edge {
 public:
  // Serves origin through the cache; now gives the time in seconds.
  Edge(std::filesystem::path origin, const std::atomic<long long>& now, CacheRules rules);
  ~Edge();
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;

  // CONNECT_TO entries mapping the site and CDN hosts here.
  std::vector<std::string> connect_to() const;
  // Requests for several ranges refused so far, and answers filled from the origin.
  int refused() const { return refused_; }
  int ranged() const { return ranged_; }        // requests that named ranges
  int wholeZips() const { return wholeZips_; }  // zips sent whole
  int filled() const { return filled_; }

 private:
  struct Kept {
    int status = 200;
    std::string body;
    bool gzip = false;
    long long until = 0;
  };
  struct Server;

  Kept fill(const std::string& path, long long now) const;

  std::filesystem::path origin_;
  const std::atomic<long long>& now_;
  CacheRules rules_;
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
  std::atomic<int> refused_{0};
  std::atomic<int> ranged_{0};
  std::atomic<int> wholeZips_{0};
  std::atomic<int> filled_{0};
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace morvika::e2e
