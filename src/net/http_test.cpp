#include "net/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/https_server.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;

// Keeps everything the client hands over.
struct Recorder : Sink {
  std::vector<Head> heads;
  std::string data;
  std::size_t body_calls_before_head = 0;
  Result<void> head(const Head& h) override {
    heads.push_back(h);
    return {};
  }
  Result<void> body(std::string_view chunk) override {
    if (heads.empty()) ++body_calls_before_head;
    data.append(chunk);
    return {};
  }
};

Result<Head> get(Client& c, const std::string& url, Recorder& rec, std::stop_token stop = {}) {
  const std::vector<std::string> headers = {"User-Agent: probe/1", "Cache-Control: no-cache"};
  return c.get(stop, url, headers, rec);
}

TEST(HttpClient, GetsBodyStatusLengthAndSendsHeaders) {
  HttpsServer srv;
  srv.serve("/a.json", "hello");
  srv.chunked("/chunked", std::string(10000, 'x'));
  srv.status("/missing", 404, "nope");
  Client c(srv.client_options());

  Recorder rec;
  auto h = get(c, srv.site_url("/a.json"), rec);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->content_length, 5);
  ASSERT_EQ(rec.heads.size(), 1u);
  EXPECT_EQ(rec.heads[0].content_length, 5);
  EXPECT_EQ(rec.body_calls_before_head, 0u);
  EXPECT_EQ(rec.data, "hello");
  EXPECT_EQ(srv.last_header("/a.json", "User-Agent"), "probe/1");
  EXPECT_EQ(srv.last_header("/a.json", "Cache-Control"), "no-cache");

  Recorder chunked;
  h = get(c, srv.site_url("/chunked"), chunked);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(h->content_length.has_value());
  EXPECT_EQ(chunked.data.size(), 10000u);

  // Other statuses are no failure of the client: the caller judges them.
  Recorder missing;
  h = get(c, "https://dl.morvika.app/missing", missing);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status, 404);
  EXPECT_EQ(missing.data, "nope");
}

// A request asks for gzip and gets the decoded bytes, with no length the sink could hold them
// to; one with a Range header asks for the stored bytes and sees a compressed answer as sent.
TEST(HttpClient, CompressedAnswersAreDecodedUnlessRangesWereAsked) {
  HttpsServer srv;
  const std::string body(50'000, 'q');
  const std::string packed = testing::gzip(body);
  srv.fixed("/gz", 200, {{"Content-Encoding", "gzip"}}, packed);
  Client c(srv.client_options());

  Recorder rec;
  auto h = get(c, srv.site_url("/gz"), rec);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(srv.last_header("/gz", "Accept-Encoding"), "gzip");
  EXPECT_EQ(rec.data, body);
  ASSERT_EQ(rec.heads.size(), 1u);
  EXPECT_FALSE(rec.heads[0].content_length.has_value());
  EXPECT_TRUE(rec.heads[0].decoded);
  EXPECT_EQ(rec.heads[0].content_encoding, "gzip");

  Recorder ranged;
  const std::vector<std::string> headers = {"Range: bytes=0-9"};
  h = c.get({}, srv.site_url("/gz"), headers, ranged);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(srv.last_header("/gz", "Accept-Encoding"), "");
  EXPECT_EQ(ranged.data, packed);
  EXPECT_FALSE(ranged.heads[0].decoded);
  EXPECT_EQ(ranged.heads[0].content_length, static_cast<std::int64_t>(packed.size()));
  EXPECT_EQ(ranged.heads[0].content_encoding, "gzip");

  srv.fixed("/bad", 200, {{"Content-Encoding", "gzip"}}, "this is not gzip at all");
  Recorder bad;
  h = get(c, srv.site_url("/bad"), bad);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().sentinel(), Sentinel::none);
  EXPECT_NE(h.error().text().find("the compressed answer (Content-Encoding \"gzip\") does not "
                                  "decode"),
            std::string::npos)
      << h.error().text();
}

TEST(HttpClient, ConsecutiveRequestsShareOneConnection) {
  HttpsServer srv;
  srv.serve("/doc", "document");
  srv.serve("/doc.sig", "signature");
  Client c(srv.client_options());
  Recorder a, b;
  ASSERT_TRUE(get(c, srv.site_url("/doc"), a));
  ASSERT_TRUE(get(c, srv.site_url("/doc.sig"), b));
  EXPECT_EQ(b.data, "signature");
  EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpClient, FollowsRedirectsThroughTheCheck) {
  HttpsServer srv;
  srv.redirect("/one", "two", 301);                                   // relative to /one
  srv.redirect("/two", "/dir/three?x=1", 307);                        // absolute path
  srv.redirect("/dir/three", "https://dl.morvika.app/../four", 308);  // absolute address
  srv.serve("/four", "end");
  std::vector<std::pair<std::string, int>> seen;
  Options o = srv.client_options();
  o.check_redirect = [&](const std::string& next, int made) -> Result<void> {
    seen.emplace_back(next, made);
    return {};
  };
  Client c(o);
  Recorder rec;
  auto h = get(c, srv.site_url("/one"), rec);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(rec.data, "end");
  ASSERT_EQ(rec.heads.size(), 1u);  // redirect responses never reach the sink
  const std::vector<std::pair<std::string, int>> want = {
      {"https://morvika.app/two", 1},
      {"https://morvika.app/dir/three?x=1", 2},
      {"https://dl.morvika.app/four", 3},
  };
  EXPECT_EQ(seen, want);
}

TEST(HttpClient, RefusedRedirectIsReportedByTheClientAndNotRequested) {
  HttpsServer srv;
  srv.redirect("/a", "/b");
  srv.serve("/b", "x");
  Options o = srv.client_options();
  o.check_redirect = [](const std::string&, int) -> Result<void> {
    return base::fail(base::wrapw(Sentinel::verify, "no"));
  };
  Client c(o);
  Recorder rec;
  auto h = get(c, srv.site_url("/a"), rec);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "Get \"/b\": verify: no");
  EXPECT_TRUE(is(h.error(), Sentinel::verify));
  EXPECT_EQ(srv.requests("/b"), 0);
  EXPECT_TRUE(rec.heads.empty());
}

TEST(HttpClient, RedirectWithoutCheckOrLocationIsFinal) {
  HttpsServer srv;
  srv.status("/no-location", 302);
  srv.redirect("/plain", "http://morvika.app/x");
  Client c(srv.client_options());
  Recorder rec;
  auto h = get(c, srv.site_url("/no-location"), rec);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status, 302);
  // Only https is spoken, also after a redirect.
  auto p = get(c, srv.site_url("/plain"), rec);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().sentinel(), Sentinel::none);
}

TEST(HttpClient, SinkErrorsComeBackUnchanged) {
  struct Refuse : Sink {
    bool at_head;
    explicit Refuse(bool h) : at_head(h) {}
    Result<void> head(const Head&) override {
      if (at_head) return base::fail(base::wrapw(Sentinel::verify, "head refused"));
      return {};
    }
    Result<void> body(std::string_view) override {
      return base::fail(Error("body refused", Sentinel::write));
    }
  };
  HttpsServer srv;
  srv.serve("/a", std::string(100000, 'a'));
  srv.status("/empty", 204);
  Client c(srv.client_options());
  for (bool at_head : {true, false}) {
    Refuse sink(at_head);
    auto h = c.get({}, srv.site_url("/a"), {}, sink);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), at_head ? "verify: head refused" : "body refused");
  }
  // A response without a body still goes through head().
  Refuse sink(true);
  auto h = c.get({}, srv.site_url("/empty"), {}, sink);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "verify: head refused");
}

TEST(HttpClient, TransportFailuresHaveNoSentinel) {
  HttpsServer srv;
  srv.serve("/a", "x");
  srv.cut("/cut", "abc", 100);
  {
    // Without the test CA the server's certificate is not trusted.
    Options o = srv.client_options();
    o.ca_file.clear();
    Client c(o);
    Recorder rec;
    auto h = get(c, srv.site_url("/a"), rec);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().sentinel(), Sentinel::none);
    EXPECT_TRUE(h.error().text().starts_with("Get \"https://morvika.app/a\": "))
        << h.error().text();
  }
  Client c(srv.client_options());
  for (const std::string& url : {srv.site_url("/cut"), std::string("http://morvika.app/a"),
                                 std::string("ftp://morvika.app/a")}) {
    Recorder rec;
    auto h = get(c, url, rec);
    ASSERT_FALSE(h) << url;
    EXPECT_EQ(h.error().sentinel(), Sentinel::none);
  }
  EXPECT_EQ(srv.requests("/a"), 0);
}

// The system's trust store, as FindTrust finds it, is what the handshake checks against: the
// server's CA named by SSL_CERT_FILE is trusted, another CA there is not, and a machine
// without any store fails before it sends anything, saying so.
TEST(HttpClient, TrustsTheSystemsStoreAlone) {
  HttpsServer srv, other;
  srv.serve("/a", "x");
  auto with_bundle = [&](std::string bundle) {
    Options o = srv.client_options();
    o.ca_file.clear();
    o.trust = TrustProbe{
        .getenv = [bundle](const std::string& n) { return n == "SSL_CERT_FILE" ? bundle : ""; },
        .is_file = [bundle](const std::string& p) { return !bundle.empty() && p == bundle; },
        .is_hashed_folder = [](const std::string&) { return false; },
    };
    return o;
  };
  {
    Client c(with_bundle(srv.ca_file()));
    Recorder rec;
    auto h = get(c, srv.site_url("/a"), rec);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(rec.data, "x");
  }
  {
    Client c(with_bundle(other.ca_file()));
    Recorder rec;
    EXPECT_FALSE(get(c, srv.site_url("/a"), rec));
  }
  EXPECT_EQ(srv.requests("/a"), 1);
  Client c(with_bundle(""));
  Recorder rec;
  auto h = get(c, srv.site_url("/a"), rec);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().sentinel(), Sentinel::none);
  EXPECT_TRUE(h.error().text().starts_with(
      "Get \"https://morvika.app/a\": no trusted certificate authorities"))
      << h.error().text();
  EXPECT_EQ(srv.requests("/a"), 1);
}

TEST(HttpClient, OneTimeBudgetCoversRedirectsAndBody) {
  HttpsServer srv;
  srv.redirect("/r", "/slow");
  srv.slow("/slow", std::string(20, 'x'), 100ms, 1);  // about two seconds in all
  Options o = srv.client_options();
  o.timeout = 700ms;
  Client c(o);
  Recorder rec;
  const auto start = std::chrono::steady_clock::now();
  auto h = get(c, srv.site_url("/r"), rec);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().sentinel(), Sentinel::none);
  EXPECT_LT(took, 1500ms);
  EXPECT_FALSE(rec.heads.empty());
  EXPECT_LT(rec.data.size(), 20u);
}

TEST(HttpClient, StopTokenCancelsTheTransfer) {
  HttpsServer srv;
  srv.slow("/slow", std::string(100, 'x'), 50ms, 1);
  Client c(srv.client_options());
  std::stop_source source;
  Recorder rec;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    source.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto h = get(c, srv.site_url("/slow"), rec, source.get_token());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "Get \"https://morvika.app/slow\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Already cancelled: nothing is sent.
  Recorder none;
  auto again = get(c, srv.site_url("/other"), none, source.get_token());
  ASSERT_FALSE(again);
  EXPECT_EQ(srv.requests("/other"), 0);
}

}  // namespace
}  // namespace morvika::net
