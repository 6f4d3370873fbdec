/*
 * Fetches signed documents over HTTPS and checks them. Each GET is first held to https on the site
 * or CDN host, with the default port and no user info. CappedBody sorts the status and caps the
 * body, and fetchJudged takes the document and its ".sig", verifies the Ed25519 signature against
 * the trusted keys and runs the caller's judge. FetchSignedPair repeats that once under a fresh
 * query when anything but the network fails. The built-in keys are decoded during static
 * initialization, and test builds can swap them and read a dev CA and connect-to list from the
 * environment.
 */
#include "feed/signed.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/trim.hpp"
#include "build_keys.hpp"
#include "build_settings.hpp"
#include "net/agent.hpp"
#include "sys/env.hpp"

namespace morvika::feed {

namespace {

// The largest signature body Get accepts, whitespace included: an 88-character signature fits,
// with 4008 bytes left for surrounding whitespace.
constexpr std::int64_t kSignatureMax = 4096;
// CheckRedirect refuses once this many requests were made, so a chain of four redirects completes
// and a fifth is refused.
constexpr int kMaxRequests = 5;

// libsodium must be initialised before its Base64, signature and random calls; the function-local
// static runs sodium_init once, even across threads.
void sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}

// Standard Base64 (padding required, CR and LF skipped) of exactly want bytes.
std::optional<std::string> decode_base64(std::string_view text, std::size_t want) {
  sodium_ready();
  // Decoded output is never longer than its Base64 text, so text.size() bytes are enough room.
  std::string bin(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // end must reach the text's end, so a stray character anywhere refuses the whole text. len must
  // equal want, so 44 characters decoding to 31 bytes fail for a 32-byte key.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(),
                        text.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != want) {
    return std::nullopt;
  }
  bin.resize(len);
  return bin;
}

// Decoded on first call in the order of settings::kPublicKeyTexts; a malformed text exits the
// process inside mustKeys.
const std::vector<std::string>& built_in_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string_view> texts;
    for (const auto& t : settings::kPublicKeyTexts)
      texts.emplace_back(t);
    return mustKeys(texts);
  }();
  return keys;
}

// Decoded while the program starts, so a malformed built-in key stops it before any work.
[[maybe_unused]] const bool keys_checked = (built_in_keys(), true);

#ifdef MORVIKA_TEST_HOOKS
// Replacement keys for test builds; an empty optional means the built-in keys are in force.
std::optional<std::vector<std::string>>& key_override() {
  static std::optional<std::vector<std::string>> keys;
  return keys;
}
#endif

Result<std::string> fetchJudged(std::stop_token stop, net::Client& client, std::string_view url,
                                std::string_view query, const Judge& judge);

// Collects the body of a 200 response up to max + 1 bytes.
class CappedBody : public net::Sink {
 public:
  // url is held as a view, so the caller's string must outlive the sink.
  CappedBody(std::string_view url, std::int64_t max) : url_(url), max_(max) {}

  // 5xx and 429 become network errors; every other non-200 status, 204 and 404 included, is a
  // verify error. refuse keeps the error so Get can return it as is.
  Result<void> head(const net::Head& h) override {
    if (h.status >= 500 || h.status == 429) {
      return refuse(base::wrapw(Sentinel::network, fmt::format("{} → {}", url_, h.status)));
    }
    if (h.status != 200) {
      return refuse(base::wrapw(Sentinel::verify, fmt::format("{} → {}", url_, h.status)));
    }
    return {};
  }

  // Keeps at most max + 1 bytes, enough to tell a body of exactly max bytes from a longer one.
  // With max 4096, a 4097-byte body fills data_ to 4097 and is refused, and any later chunk would
  // get zero room.
  Result<void> body(std::string_view chunk) override {
    const auto room = static_cast<std::size_t>(max_ + 1) - data_.size();
    data_.append(chunk.substr(0, room));
    if (static_cast<std::int64_t>(data_.size()) > max_) {
      return refuse(base::wrapw(Sentinel::verify, "응답이 너무 큼"));
    }
    return {};
  }

  const std::optional<Error>& refused() const { return refused_; }
  std::string take() { return std::move(data_); }

 private:
  // Records the error before failing, so Get can return it rather than the form the client passes
  // back.
  Result<void> refuse(Error e) {
    refused_ = e;
    return base::fail(std::move(e));
  }

  std::string_view url_;
  std::int64_t max_;
  std::string data_;
  std::optional<Error> refused_;
};

}  // namespace

// Writes the message with fwrite and a flush, then calls _Exit(2), which skips atexit handlers and
// static destructors; this can run during static initialization through built_in_keys.
std::vector<std::string> mustKeys(std::span<const std::string_view> texts) {
  std::vector<std::string> keys;
  for (std::string_view text : texts) {
    auto key = decode_base64(text, 32);
    if (!key) {
      const std::string msg = fmt::format("consts: 잘못된 공개키 {}\n", text);
      std::fwrite(msg.data(), 1, msg.size(), stderr);
      std::fflush(stderr);
      std::_Exit(2);
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

// In test builds an installed override wins over the built-in keys.
const std::vector<std::string>& PublicKeys() {
#ifdef MORVIKA_TEST_HOOKS
  if (key_override()) return *key_override();
#endif
  return built_in_keys();
}

#ifdef MORVIKA_TEST_HOOKS
namespace testing {
void SetPublicKeys(std::vector<std::string> keys) {
  key_override() = std::move(keys);
}
void ResetPublicKeys() {
  key_override().reset();
}
}  // namespace testing
#endif

std::string_view SiteHost() {
  return settings::kSiteHost;
}
std::string_view CDNHost() {
  return settings::kCDNHost;
}
std::string SiteBase() {
  return fmt::format("https://{}", SiteHost());
}

std::optional<URL> ParseURL(std::string_view text) {
  auto u = base::parse_url(text);
  if (!u) return std::nullopt;
  return std::move(*u);
}

// The URL is refused when it is null, when its scheme is not https, when it has any user info
// (even an empty one before @), or when its port is neither empty nor exactly "443". The hostname
// must equal one of the two hosts exactly, so a differently cased host or a longer name ending in
// one of them fails.
bool AllowedHost(const URL* url) {
  if (!url) return false;
  if (url->scheme != "https") return false;
  if (url->has_user) return false;
  if (!url->port.empty() && url->port != "443") return false;
  return url->hostname == CDNHost() || url->hostname == SiteHost();
}

bool allowed_url(std::string_view address) {
  const auto u = ParseURL(address);
  return u && AllowedHost(&*u);
}

// requests_made counts requests already sent. For r1→r2→r3→r4→final it is 4 at the last hop, which
// passes, while one more hop reaches 5 and is refused. The message names the parsed host with its
// port, or the raw text when it does not parse.
Result<void> CheckRedirect(const std::string& next_url, int requests_made) {
  if (requests_made >= kMaxRequests) {
    return base::fail(base::wrapw(Sentinel::verify, "넘겨 주기가 너무 많음"));
  }
  auto next = ParseURL(next_url);
  if (!AllowedHost(next ? &*next : nullptr)) {
    return base::fail(base::wrapw(Sentinel::verify, fmt::format("허용 안 된 주소로 넘겨 줌 {}",
                                                                next ? next->host : next_url)));
  }
  return {};
}

// The redirect check is attached here; tests build their clients from these options too.
net::Options ClientOptions() {
  net::Options o;
  o.timeout = std::chrono::seconds(300);
  o.check_redirect = &CheckRedirect;
  return o;
}

std::shared_ptr<net::Client> NewClient() {
  net::Options o = ClientOptions();
#ifdef MORVIKA_TEST_HOOKS
  // Lets tests of the whole program reach a loopback server; the host check is unchanged.
  o.ca_file = sys::process_getenv("MORVIKA_DEV_CA_FILE");
  // Splits on commas and trims each entry; empty entries, such as the one a trailing ", " leaves,
  // are skipped.
  const std::string entries = sys::process_getenv("MORVIKA_DEV_CONNECT_TO");
  std::string_view list = entries;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = base::trim_space(list.substr(0, comma));
    if (!entry.empty()) o.connect_to.emplace_back(entry);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
#endif
  return std::make_shared<net::Client>(std::move(o));
}

// The host check runs before any connection, so a refused address sends nothing.
Result<std::string> Get(std::stop_token stop, net::Client& client, std::string_view url,
                        std::int64_t max) {
  auto parsed = ParseURL(url);
  if (!AllowedHost(parsed ? &*parsed : nullptr)) {
    return base::fail(base::wrapw(Sentinel::verify, fmt::format("허용 안 된 주소 {}", url)));
  }
  // no-cache is sent on every fetch, the document and its signature alike.
  const std::vector<std::string> headers = {
      "Cache-Control: no-cache",
      net::UserAgentHeader(),
  };
  CappedBody body(url, max);
  auto head = client.get(stop, url, headers, body);
  if (!head) {
    // A refusal by the sink wins over the client's error, so its text carries no client prefix.
    if (body.refused()) return base::fail(*body.refused());
    // A redirect the check refused comes back as it is; everything else is the transport.
    if (is(head.error(), Sentinel::verify)) return base::fail(std::move(head).error());
    // Timeouts, cancellation, and cut or refused connections end up here under the network
    // sentinel.
    return base::fail(base::wrapw(Sentinel::network, head.error()));
  }
  return body.take();
}

Result<std::string> FetchSigned(std::stop_token stop, net::Client& client, std::string_view url) {
  return fetchJudged(stop, client, url, "", {});
}

namespace {

// FetchSigned of url and its ".sig" with query appended to both, then judged.
Result<std::string> fetchJudged(std::stop_token stop, net::Client& client, std::string_view url,
                                std::string_view query, const Judge& judge) {
  // The same query goes on the document and on its signature, so the two travel past caches
  // together.
  const std::string suffix = query.empty() ? std::string() : fmt::format("?{}", query);
  // The document comes first; if it fails, nothing asks for the signature.
  std::string doc = MORVIKA_TRY(Get(stop, client, fmt::format("{}{}", url, suffix), kDocumentMax));
  auto sig = Get(stop, client, fmt::format("{}.sig{}", url, suffix), kSignatureMax);
  if (!sig) {
    // Only a network failure of the signature keeps its own error; a 404, an oversize body or a
    // refused redirect all become one verify error.
    if (is(sig.error(), Sentinel::network)) return base::fail(std::move(sig).error());
    return base::fail(base::wrapw(Sentinel::verify, "서명 파일을 받지 못함"));
  }
  MORVIKA_TRY(Verify(doc, *sig, PublicKeys()));
  // The judge sees only a document that verified.
  if (judge) MORVIKA_TRY(judge(doc));
  return doc;
}

}  // namespace

// Eight random bytes at two hex digits each give "fresh=" plus 16 digits.
std::string FreshQuery() {
  sodium_ready();
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  std::string out = "fresh=";
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

Result<std::string> FetchSignedPair(std::stop_token stop, net::Client& client, std::string_view url,
                                    const Judge& judge) {
  auto first = fetchJudged(stop, client, url, "", judge);
  // A network failure or a stopped token returns the first result unchanged, with no second
  // request. Any other failure gets exactly one retry, and that retry's result is final.
  if (first || is(first.error(), Sentinel::network) || stop.stop_requested()) return first;
  return fetchJudged(stop, client, url, FreshQuery(), judge);
}

Result<void> Verify(std::string_view message, std::string_view signature,
                    std::span<const std::string> keys) {
  // Surrounding whitespace is trimmed and any CR or LF inside is skipped; the text must then
  // decode to exactly crypto_sign_BYTES (64) bytes.
  const auto sig = decode_base64(base::trim_space(signature), crypto_sign_BYTES);
  if (!sig) return base::fail(base::wrapw(Sentinel::verify, "서명 형식이 틀림"));
  for (const std::string& key : keys) {
    // A key of the wrong length is skipped rather than failing, so one malformed entry does not
    // block the others.
    if (key.size() != crypto_sign_PUBLICKEYBYTES) continue;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(),
                                    reinterpret_cast<const unsigned char*>(key.data())) == 0) {
      return {};
    }
  }
  // Reached when no key verifies, including when keys is empty.
  return base::fail(base::wrapw(Sentinel::verify, "서명이 맞지 않음"));
}

Result<std::string> ResolveURL(std::string_view reference) {
  // The trailing slash makes relative references resolve from the site root: "downloads/../x.zip"
  // ends as /x.zip on the site host.
  auto base_url = base::parse_url(SiteBase() + "/");
  if (!base_url) return base::fail(base::wrapw(Sentinel::verify, base_url.error()));
  auto ref = base::parse_url(reference);
  if (!ref) return base::fail(base::wrapw(Sentinel::verify, ref.error()));
  const URL resolved = base::resolve_reference(*base_url, *ref);
  // The check follows resolution, so a scheme-relative reference to another host is refused; the
  // message shows the host with any port.
  if (!AllowedHost(&resolved)) {
    return base::fail(
        base::wrapw(Sentinel::verify, fmt::format("허용 안 된 주소 {}", resolved.host)));
  }
  return resolved.text();
}

}  // namespace morvika::feed
