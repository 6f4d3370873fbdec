// net::Client over libcurl. Redirects are followed here, not by libcurl, so the
// caller's check sees every hop before it is requested; the time budget is shared by all
// hops and the body.
#include <curl/curl.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "base/quote.hpp"
#include "base/url.hpp"
#include "build_settings.hpp"
#include "net/http.hpp"

namespace morvika::net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether this libcurl decodes gzip answers (the self-contained builds link zlib into it).
bool decodes_gzip() {
  static const bool has = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0;
  return has;
}

// A list of strings for curl options that take one; freed with the list.
class SList {
 public:
  SList() = default;
  explicit SList(std::span<const std::string> items) {
    for (const std::string& s : items)
      list_ = curl_slist_append(list_, s.c_str());
  }
  ~SList() { curl_slist_free_all(list_); }
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool iequal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim_http(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether a Content-Encoding value names a compression, not the bytes as stored.
bool compressed(std::string_view encoding) {
  encoding = trim_http(encoding);
  return !encoding.empty() && !(encoding.size() == 8 && iequal_prefix(encoding, "identity"));
}

// The state of one request of the chain.
struct Transfer {
  CURL* curl = nullptr;
  Sink* sink = nullptr;
  std::stop_token stop;
  std::string location;
  bool redirect = false;   // the response is a redirect to follow; its body is dropped
  bool head_sent = false;  // the sink has seen head()
  bool cancelled = false;
  Head head;
  bool decoding = false;  // libcurl decodes a compressed body for this request
  std::optional<Error> sink_error;

  // Called once the final response's head is complete.
  bool deliver_head() {
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<std::int64_t>(length);
    }
    // The declared length counts the compressed bytes; the sink sees the decoded ones.
    if (decoding && compressed(head.content_encoding)) {
      head.decoded = true;
      head.content_length.reset();
    }
    if (auto r = sink->head(head); !r) {
      sink_error = std::move(r).error();
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.head_sent || t.redirect) return n;  // trailers, or the rest of a redirect
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.location.clear();
    t.head = Head{};
    return n;
  }
  if (iequal_prefix(line, "location:")) {
    t.location = std::string(trim_http(line.substr(9)));
    return n;
  }
  for (auto [name, value] :
       {std::pair{"etag:", &t.head.etag}, std::pair{"last-modified:", &t.head.last_modified},
        std::pair{"content-range:", &t.head.content_range},
        std::pair{"content-type:", &t.head.content_type},
        std::pair{"content-encoding:", &t.head.content_encoding}}) {
    const std::string_view prefix(name);
    if (iequal_prefix(line, prefix)) {
      *value = std::string(trim_http(line.substr(prefix.size())));
      return n;
    }
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;  // an interim response; the real one follows
    if (is_followed_redirect(status) && !t.location.empty()) {
      t.redirect = true;
      return n;
    }
    if (!t.deliver_head()) return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.stop.stop_requested()) {
    t.cancelled = true;
    return 0;
  }
  if (t.redirect) return n;
  if (!t.head_sent && !t.deliver_head()) return 0;
  if (auto r = t.sink->body(std::string_view(data, n)); !r) {
    t.sink_error = std::move(r).error();
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

Error request_error(std::string_view url, std::string_view detail) {
  return Error(fmt::format("Get {}: {}", base::quote(url), detail));
}

// The anchors a handshake is checked against, for the server and for a TLS proxy alike: the
// system's store, or the given file in place of its bundle. No store at all fails before
// anything is sent, rather than every handshake failing without saying why.
Result<void> set_trust(CURL* curl, const std::string& ca_file, const Result<TrustStore>& trust) {
#if defined(_WIN32)
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  (void)trust;
#else
  if (!trust && ca_file.empty()) return fail(trust.error());
  const std::string& file = ca_file.empty() ? trust->file : ca_file;
  const char* folder = trust && !trust->folder.empty() ? trust->folder.c_str() : nullptr;
  for (auto [info, path] : {std::pair{CURLOPT_CAINFO, CURLOPT_CAPATH},
                            std::pair{CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}}) {
    curl_easy_setopt(curl, info, file.empty() ? nullptr : file.c_str());
    curl_easy_setopt(curl, path, folder);
  }
#endif
  return {};
}

}  // namespace

struct Client::Impl {
  Options options;
  CURL* curl = nullptr;
  // The system's trust store, found once. Windows builds use the system's own store
  // through their TLS library instead.
  Result<TrustStore> trust;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->curl = curl_easy_init();
#if !defined(_WIN32)
  impl_->trust =
      FindTrust(impl_->options.trust ? *impl_->options.trust : SystemTrustProbe(), settings::kGOOS);
#endif
}

Client::~Client() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

void Client::set_proxy(ProxyFor proxy) {
  impl_->options.proxy = std::move(proxy);
}

Result<Head> Client::get(std::stop_token stop, std::string_view url,
                         std::span<const std::string> headers, Sink& sink) {
  CURL* curl = impl_->curl;
  if (!curl) return base::fail(request_error(url, "cannot create a transfer handle"));
  const Options& opt = impl_->options;
  const auto deadline = std::chrono::steady_clock::now() + opt.timeout;

  auto current = base::parse_url(url);
  if (!current) return base::fail(std::move(current).error());
  std::string current_text(url);

  const SList header_list(headers);
  bool ranged = false;
  for (const std::string& h : headers)
    ranged = ranged || iequal_prefix(h, "range:");
  const SList connect_to(opt.connect_to);
  int requests = 0;

  for (;;) {
    if (stop.stop_requested()) return base::fail(request_error(current_text, "context canceled"));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return base::fail(request_error(current_text, "time limit exceeded before the request"));
    }

    Transfer t;
    t.curl = curl;
    t.sink = &sink;
    t.stop = stop;
    t.decoding = !ranged;
    char errbuf[CURL_ERROR_SIZE] = {};

    // reset keeps the live connections, so the next request to the same host reuses one.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, current_text.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
    // A cache may hold a compressed answer and hand it to everyone, asked for or not; ranges
    // and resumed downloads count stored bytes and must not see decoded ones.
    // A libcurl built without zlib would ask for gzip and then fail on the answer.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, ranged || !decodes_gzip() ? nullptr : "gzip");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    if (auto r = set_trust(curl, opt.ca_file, impl_->trust); !r)
      return fail(request_error(current_text, r.error().text()));
    if (connect_to.get()) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
    // An empty text turns libcurl's own proxy choice off; no text leaves it on.
    std::optional<std::string> proxy;
    if (opt.proxy) proxy = opt.proxy(current_text);
    if (proxy) curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());

    const CURLcode rc = curl_easy_perform(curl);
    ++requests;
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (t.sink_error) return base::fail(std::move(*t.sink_error));
    if (t.cancelled || (rc != CURLE_OK && stop.stop_requested())) {
      return base::fail(request_error(current_text, "context canceled"));
    }
    if (rc == CURLE_BAD_CONTENT_ENCODING) {
      return base::fail(request_error(
          current_text,
          fmt::format("the compressed answer (Content-Encoding {}) does not decode: {}",
                      base::quote(t.head.content_encoding),
                      errbuf[0] ? errbuf : curl_easy_strerror(rc))));
    }
    if (rc != CURLE_OK) {
      return base::fail(request_error(current_text, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }

    if (t.redirect) {
      auto loc = base::parse_url(t.location);
      if (!loc) {
        return base::fail(
            request_error(current_text, fmt::format("failed to parse Location header {}: {}",
                                                    base::quote(t.location), loc.error().text())));
      }
      const base::URL next = base::resolve_reference(*current, *loc);
      std::string next_text = next.text();
      if (opt.check_redirect) {
        // Refused as the client reports every failure: the hop's address as written.
        if (auto r = opt.check_redirect(next_text, requests); !r) {
          return base::fail(base::wrap(fmt::format("Get {}", base::quote(t.location)), r.error()));
        }
      }
      *current = next;
      current_text = std::move(next_text);
      continue;
    }

    if (!t.head_sent && !t.deliver_head()) return base::fail(std::move(*t.sink_error));
    return t.head;
  }
}

}  // namespace morvika::net
