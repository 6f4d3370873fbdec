/*
 * Tests the signed fetch against a local HTTPS server that can serve, fail, redirect, delay, cut
 * and cache each path, with two fresh keys trusted through the test hook. Standalone tests cover
 * key decoding, the host check, Verify and ResolveURL. Fixture tests drive Get, FetchSigned and
 * FetchSignedPair and read the server's request and connection counters to show what was or was
 * not sent. Each failure is checked for its exact text and its sentinel.
 */
#include "feed/signed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include <fmt/format.h>

#include "build_keys.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/keys.hpp"

namespace {

using namespace std::chrono_literals;
using morvika::Error;
using morvika::Sentinel;
using morvika::net::Client;
using morvika::testing::HttpsServer;
using morvika::testing::TestKey;
namespace feed = morvika::feed;

// The default path for tests that need no path of their own.
const std::string kDoc = "/downloads/latest.json";

class SignedFetch : public ::testing::Test {
 protected:
  // Two trusted keys, so a pair published with either must verify.
  void SetUp() override { feed::testing::SetPublicKeys({first.public_key, second.public_key}); }
  void TearDown() override { feed::testing::ResetPublicKeys(); }

  // 10 s by default; SignatureFileProblems shortens it to 800 ms to time out a slow signature.
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = 10s) {
    auto o = srv.client_options(feed::ClientOptions());
    o.timeout = timeout;
    return std::make_unique<Client>(o);
  }

  // Serves body at path with its signature beside it.
  void publish(const std::string& path, const std::string& body, const TestKey& key) {
    srv.serve(path, body);
    // The trailing newline shows that Verify trims whitespace around the signature.
    srv.serve(path + ".sig", key.sign_base64(body) + "\n");
  }

  // Returns a placeholder Error on an unexpected success, so the caller's text checks fail instead
  // of reading an empty result.
  Error fetch_error(Client& c, const std::string& path) {
    auto r = feed::FetchSigned({}, c, srv.site_url(path));
    EXPECT_FALSE(r) << path;
    return r ? Error("unexpected success") : r.error();
  }

  TestKey first = TestKey::generate();
  TestKey second = TestKey::generate();
  HttpsServer srv;
};

// Keys come back in input order, not sorted.
TEST(MustKeys, DecodesInOrder) {
  const TestKey a = TestKey::generate(), b = TestKey::generate();
  const std::string ta = a.public_base64(), tb = b.public_base64();
  const std::string_view texts[] = {tb, ta};
  EXPECT_THAT(feed::mustKeys(texts), ::testing::ElementsAre(b.public_key, a.public_key));
}

// Three texts fail: text that is not Base64, 44 characters that decode to 31 bytes, and 43
// characters without their padding. Each exits with code 2 and exactly the message line on stderr.
TEST(MustKeysDeathTest, MalformedKeyStopsTheProcess) {
  const std::string short_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  for (const std::string& bad : {std::string("not base64!"), short_key,
                                 std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}) {
    const std::string_view texts[] = {bad};
    EXPECT_EXIT(feed::mustKeys(texts), ::testing::ExitedWithCode(2),
                "^consts: 잘못된 공개키 " + bad + "\n$");
  }
}

// A plain TEST, not the fixture, so no override is installed and the built-in keys are read.
TEST(PublicKeys, TestBuildsTrustTheFixtureKey) {
  // End-to-end tests sign with the committed test key; dev and asan builds must trust it.
  ASSERT_EQ(feed::PublicKeys().size(), morvika::settings::kPublicKeyTexts.size());
  EXPECT_THAT(feed::PublicKeys(), ::testing::Contains(TestKey::fixture().public_key));
}

// ParseURL accepts every case, even scheme-only and relative text, so only AllowedHost decides.
// Scheme case is ignored but host case is not, ports pass only when empty or "443", any @ fails,
// and a bracketed host passes.
TEST(AllowedHost, OnlyHttpsToTheTwoHosts) {
  EXPECT_FALSE(feed::AllowedHost(nullptr));
  const std::pair<std::string, bool> cases[] = {
      {"https://morvika.app/downloads/latest.json", true},
      {"https://dl.morvika.app/x.zip", true},
      {"HTTPS://morvika.app/", true},
      {"https://morvika.app:443/", true},
      {"https://morvika.app:/", true},
      {"http://morvika.app/", false},
      {"https://morvika.app:8443/", false},
      {"https://morvika.app:0443/", false},
      {"https://@morvika.app/", false},
      {"https://user:pw@morvika.app/", false},
      {"https://www.morvika.app/", false},
      {"https://Morvika.app/", false},
      {"https://morvika.app.evil.example/", false},
      {"https://[morvika.app]/", true},
      {"https:morvika.app", false},
      {"x.zip", false},
  };
  for (const auto& [text, want] : cases) {
    auto u = feed::ParseURL(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(feed::AllowedHost(&*u), want) << text;
  }
}

TEST(Verify, AcceptsAnyTrustedKeyAndRefusesTheRest) {
  const TestKey a = TestKey::generate(), b = TestKey::generate();
  // A key of the wrong size comes first and then two real ones; only the third signed, so Verify
  // must skip the first and try past the second.
  const std::vector<std::string> keys = {"short", a.public_key, b.public_key};
  const std::string msg = "{\"version\":\"1.3.0\"}\n";
  const std::string sig = b.sign_base64(msg);

  EXPECT_TRUE(feed::Verify(msg, sig, keys));
  // Whitespace around the Base64 and a CRLF inside it are tolerated.
  EXPECT_TRUE(feed::Verify(msg, "  " + sig + "\r\n", keys));
  EXPECT_TRUE(feed::Verify(msg, sig.substr(0, 40) + "\r\n" + sig.substr(40), keys));

  const std::string bad_format = "verify: 서명 형식이 틀림";
  // 84 'A's decode to 63 bytes and 87 plus '=' to 65, both missing the 64 needed. A trusted key's
  // signature over msg plus a space decodes fine but does not match.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(84, 'A'), bad_format},           // 63 bytes
      {std::string(87, 'A') + "=", bad_format},     // 65 bytes
      {sig.substr(0, sig.size() - 2), bad_format},  // padding dropped
      {"not base64 at all", bad_format},
      {"", bad_format},
      {a.sign_base64(msg + " "), "verify: 서명이 맞지 않음"},
  };
  for (const auto& [s, want] : cases) {
    auto r = feed::Verify(msg, s, keys);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().text(), want) << s;
    EXPECT_TRUE(is(r.error(), Sentinel::verify));
  }
  // A document changed by one byte.
  std::string changed = msg;
  // Flipping one bit of one byte is enough to fail.
  changed[3] ^= 1;
  auto r = feed::Verify(changed, sig, keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "verify: 서명이 맞지 않음");
  // With no keys, no signature matches.
  EXPECT_FALSE(feed::Verify(msg, sig, {}));
}

// Both requests share one connection, and each carries no-cache and the agent header.
TEST_F(SignedFetch, ReturnsTheDocumentOverOneConnection) {
  const std::string body = "{\"version\":\"1.3.0\"}";
  publish(kDoc, body, second);
  auto c = client();
  auto r = feed::FetchSigned({}, *c, srv.site_url(kDoc));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, body);
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(srv.requests(kDoc + ".sig"), 1);
  for (const std::string& p : {kDoc, kDoc + ".sig"}) {
    EXPECT_EQ(srv.last_header(p, "User-Agent"), "MorvikaUpdater/1.0.2");
    EXPECT_EQ(srv.last_header(p, "Cache-Control"), "no-cache");
  }
}

// Exactly 1 MiB passes; one byte more is refused while reading, and the signature is never asked
// for.
TEST_F(SignedFetch, DocumentCapIsOneMebibyte) {
  const std::string exact(1'048'576, 'x');
  publish("/exact", exact, first);
  publish("/over", exact + "x", first);
  auto c = client();
  auto r = feed::FetchSigned({}, *c, srv.site_url("/exact"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), exact.size());

  const Error e = fetch_error(*c, "/over");
  EXPECT_EQ(e.text(), "verify: 응답이 너무 큼");
  EXPECT_TRUE(is(e, Sentinel::verify));
  EXPECT_EQ(srv.requests("/over.sig"), 0);
}

// Statuses split by sentinel: 404, 403 and 204 are verify errors, while 5xx and 429 are network
// errors, and the texts carry the URL and status with no client prefix. The signature cap counts
// every byte: 4097 'A's, or 4096 spaces before a valid signature, exceed it, while 4008 spaces
// plus the 88-character signature reach exactly 4096 and verify.
TEST_F(SignedFetch, StatusesAndCaps) {
  srv.status("/404", 404, "missing");
  srv.status("/403", 403);
  srv.status("/503", 503);
  srv.status("/500", 500);
  srv.status("/429", 429);
  srv.status("/204", 204);
  srv.serve("/sig-cap", "doc");
  srv.serve("/sig-cap.sig", std::string(4097, 'A'));
  srv.serve("/sig-padded", "doc");
  srv.serve("/sig-padded.sig", std::string(4096, ' ') + first.sign_base64("doc"));
  srv.serve("/sig-exact", "doc");
  srv.serve("/sig-exact.sig", std::string(4096 - 88, ' ') + first.sign_base64("doc"));
  auto c = client();
  const std::string base = srv.site_url("");
  const struct {
    std::string path;
    Sentinel sentinel;
    std::string text;
  } cases[] = {
      {"/404", Sentinel::verify, "verify: " + base + "/404 → 404"},
      {"/403", Sentinel::verify, "verify: " + base + "/403 → 403"},
      {"/204", Sentinel::verify, "verify: " + base + "/204 → 204"},
      {"/503", Sentinel::network, "network: " + base + "/503 → 503"},
      {"/500", Sentinel::network, "network: " + base + "/500 → 500"},
      {"/429", Sentinel::network, "network: " + base + "/429 → 429"},
      // The signature is held to 4096 bytes; the failure is not a network one.
      {"/sig-cap", Sentinel::verify, "verify: 서명 파일을 받지 못함"},
      {"/sig-padded", Sentinel::verify, "verify: 서명 파일을 받지 못함"},
  };
  for (const auto& tc : cases) {
    const Error e = fetch_error(*c, tc.path);
    EXPECT_EQ(e.sentinel(), tc.sentinel) << tc.path;
    EXPECT_EQ(e.text(), tc.text) << tc.path;
  }
  // 4096 bytes of signature text, padding included, still verify.
  EXPECT_TRUE(feed::FetchSigned({}, *c, srv.site_url("/sig-exact")));
}

// A missing or 404 signature becomes the generic verify error, and a 503 keeps its own network
// text. Unparsable Base64 gives the format error, and a signature by an untrusted key gives the
// mismatch.
TEST_F(SignedFetch, SignatureFileProblems) {
  publish("/good", "doc", first);
  srv.serve("/nosig", "doc");
  srv.serve("/sig404", "doc");
  srv.status("/sig404.sig", 404);
  srv.serve("/sig503", "doc");
  srv.status("/sig503.sig", 503);
  srv.serve("/garbled", "doc");
  srv.serve("/garbled.sig", "%%%");
  srv.serve("/stranger", "doc");
  srv.serve("/stranger.sig", TestKey::generate().sign_base64("doc"));
  srv.serve("/slowsig", "doc");
  // 2 s of delay against the 800 ms client timeout.
  srv.slow("/slowsig.sig", first.sign_base64("doc"), 2s);
  auto c = client(800ms);
  const std::pair<std::string, std::string> cases[] = {
      {"/nosig", "verify: 서명 파일을 받지 못함"},
      {"/sig404", "verify: 서명 파일을 받지 못함"},
      {"/sig503", "network: " + srv.site_url("/sig503.sig") + " → 503"},
      {"/garbled", "verify: 서명 형식이 틀림"},
      {"/stranger", "verify: 서명이 맞지 않음"},
  };
  for (const auto& [path, text] : cases)
    EXPECT_EQ(fetch_error(*c, path).text(), text) << path;

  // A time-out while fetching the signature is a network failure.
  const Error e = fetch_error(*c, "/slowsig");
  EXPECT_TRUE(is(e, Sentinel::network)) << e.text();
  EXPECT_THAT(e.text(), ::testing::StartsWith("network: Get \"" + srv.site_url("/slowsig.sig")));
}

// A cache in front of a consistent origin: a pair that fails (split, or older than one
// already verified) is fetched once more past the cache and that pair is judged.
TEST_F(SignedFetch, APairThatFailsIsFetchedAgainPastTheCaches) {
  // The judge refuses any document whose releasedAt is "1", the older of the two.
  const std::string older = R"({"releasedAt":"1"})", newer = R"({"releasedAt":"2"})";
  const auto sig = [&](const std::string& doc) { return first.sign_base64(doc) + "\n"; };
  const feed::Judge notOlder = [](std::string_view doc) -> morvika::Result<void> {
    if (doc.find("\"1\"") != std::string_view::npos)
      return morvika::base::fail(morvika::base::wrapw(Sentinel::verify, "older"));
    return {};
  };
  // cachedDoc and cachedSig answer the first fetch, and originDoc and originSig answer the retry
  // past the cache. The ok cases must end with the newer document.
  struct Case {
    const char* what;
    std::string cachedDoc, cachedSig, originDoc, originSig;
    bool ok;
    std::string text;  // the error when not ok
  } cases[] = {
      {"the new document with the old signature", newer, sig(older), newer, sig(newer), true, ""},
      {"the old document with the new signature", older, sig(newer), newer, sig(newer), true, ""},
      {"a second edge's older pair", older, sig(older), newer, sig(newer), true, ""},
      {"an empty signature, mid-upload", newer, "", newer, sig(newer), true, ""},
      {"an origin serving a split pair", newer, sig(older), newer, sig(older), false,
       "verify: 서명이 맞지 않음"},
      {"an origin serving the older pair", older, sig(older), older, sig(older), false,
       "verify: older"},
  };
  auto c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const int before = srv.requests(kDoc), sigsBefore = srv.requests(kDoc + ".sig");
    srv.cached(kDoc, tc.cachedDoc, tc.originDoc);
    srv.cached(kDoc + ".sig", tc.cachedSig, tc.originSig);
    auto r = feed::FetchSignedPair({}, *c, srv.site_url(kDoc), notOlder);
    // Every case in the table fails its first pair, so each path is requested exactly twice.
    EXPECT_EQ(srv.requests(kDoc) - before, 2);
    EXPECT_EQ(srv.requests(kDoc + ".sig") - sigsBefore, 2);
    EXPECT_THAT(srv.last_header(kDoc, "User-Agent"), ::testing::StartsWith("MorvikaUpdater/"));
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, newer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), tc.text);
    }
  }
  // A pair that holds, or a server that cannot be reached, is asked once.
  srv.cached(kDoc, newer, newer);
  srv.cached(kDoc + ".sig", sig(newer), sig(newer));
  int before = srv.requests(kDoc);
  ASSERT_TRUE(feed::FetchSignedPair({}, *c, srv.site_url(kDoc), notOlder));
  EXPECT_EQ(srv.requests(kDoc) - before, 1);
  srv.status(kDoc, 503);
  before = srv.requests(kDoc);
  auto busy = feed::FetchSignedPair({}, *c, srv.site_url(kDoc), notOlder);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(is(busy.error(), Sentinel::network));
  EXPECT_EQ(srv.requests(kDoc) - before, 1);
  // Each call's query string is its own.
  EXPECT_NE(feed::FreshQuery(), feed::FreshQuery());
  EXPECT_THAT(feed::FreshQuery(), ::testing::MatchesRegex("fresh=[0-9a-f]{16}"));
}

// Each address fails the host check in Get before any connection is made: wrong scheme, another
// host, another port, user info, a capitalised host, an unparsable port and relative text. The
// server counts zero connections.
TEST_F(SignedFetch, RefusedAddressesSendNothing) {
  auto c = client();
  for (const std::string url :
       {"http://morvika.app/downloads/latest.json", "https://evil.example/latest.json",
        "https://morvika.app:8443/latest.json", "https://u@morvika.app/latest.json",
        "https://Morvika.app/latest.json", "https://morvika.app:bad/", "latest.json"}) {
    auto r = feed::Get({}, *c, url, 100);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text(), "verify: 허용 안 된 주소 " + url);
    EXPECT_TRUE(is(r.error(), Sentinel::verify));
  }
  EXPECT_EQ(srv.connections(), 0);
}

// Covers the redirect limit and host check as the client applies them; refused hops come back with
// the client's Get prefix.
TEST_F(SignedFetch, RedirectChains) {
  publish("/final", "doc", first);
  // /r1 -> /r2 -> /r3 -> /r4 -> /final: four redirects.
  for (int i = 1; i <= 4; ++i) {
    srv.redirect("/r" + std::to_string(i), i == 4 ? "/final" : "/r" + std::to_string(i + 1));
  }
  srv.redirect("/r0", "/r1");  // five
  auto c = client();
  // Four redirects mean five requests in all; the hop to /final passes because only four were made
  // before it.
  auto r = feed::Get({}, *c, srv.site_url("/r1"), 100);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "doc");

  const int before = srv.requests("/final");
  // From /r0 the hop to /final would be the sixth request, with five already made, so it is
  // refused and /final is never hit.
  auto five = feed::Get({}, *c, srv.site_url("/r0"), 100);
  ASSERT_FALSE(five);
  // The client names the hop it refused, as it does for every failure.
  EXPECT_EQ(five.error().text(), "Get \"/final\": verify: 넘겨 주기가 너무 많음");
  EXPECT_EQ(srv.requests("/final"), before);

  // Redirects may move between the two hosts.
  srv.redirect("/to-cdn", "https://dl.morvika.app/final");
  EXPECT_TRUE(feed::Get({}, *c, srv.site_url("/to-cdn"), 100));

  // Each location is paired with the host the message names. A port is kept and user info is
  // dropped, and the scheme-relative location shows the host it points to.
  const std::pair<std::string, std::string> refused[] = {
      {"http://morvika.app/final", "morvika.app"},
      {"https://morvika.app:8443/final", "morvika.app:8443"},
      {"https://www.morvika.app/final", "www.morvika.app"},
      {"https://user@morvika.app/final", "morvika.app"},
      {"https://Morvika.app/final", "Morvika.app"},
      {"//evil.example/final", "evil.example"},
  };
  for (const auto& [location, host] : refused) {
    srv.redirect("/bad", location);
    auto e = feed::FetchSigned({}, *c, srv.site_url("/bad"));
    ASSERT_FALSE(e) << location;
    EXPECT_EQ(e.error().text(),
              fmt::format("Get \"{}\": verify: 허용 안 된 주소로 넘겨 줌 {}", location, host));
    EXPECT_TRUE(is(e.error(), Sentinel::verify));
  }
}

TEST_F(SignedFetch, ConnectionTroubleIsNetwork) {
  // The server ends /cut before the promised body is complete.
  srv.cut("/cut", "abc", 1000);
  srv.slow("/slow", std::string(100, 'x'), 50ms, 1);
  auto c = client();
  Error e = fetch_error(*c, "/cut");
  EXPECT_TRUE(is(e, Sentinel::network)) << e.text();

  std::stop_source stop;
  // Cancels the token after 200 ms while /slow is still sending its body; the error reads context
  // canceled under the network sentinel.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto r = feed::Get(stop.get_token(), *c, srv.site_url("/slow"), 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network: Get \"" + srv.site_url("/slow") + "\": context canceled");

  // Nothing listens behind this mapping.
  auto o = feed::ClientOptions();
  // Port 1 on loopback, where the connection is refused.
  o.connect_to = {"morvika.app:443:127.0.0.1:1"};
  Client closed(o);
  auto refused = feed::Get({}, closed, srv.site_url("/x"), 10);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), Sentinel::network)) << refused.error().text();
}

// Relative, rooted, dot-segment, absolute and scheme-relative references all resolve against the
// site root, and query and fragment survive.
TEST(ResolveURL, ResolvesAgainstTheSite) {
  const std::pair<std::string, std::string> ok[] = {
      {"x.zip", "https://morvika.app/x.zip"},
      {"/downloads/morvika-1.3.0.zip", "https://morvika.app/downloads/morvika-1.3.0.zip"},
      {"downloads/../x.zip", "https://morvika.app/x.zip"},
      {"https://dl.morvika.app/r/1.3.0/ext.zip?sig=a#b",
       "https://dl.morvika.app/r/1.3.0/ext.zip?sig=a#b"},
      {"//dl.morvika.app/x.zip", "https://dl.morvika.app/x.zip"},
  };
  for (const auto& [ref, want] : ok) {
    auto r = feed::ResolveURL(ref);
    ASSERT_TRUE(r) << ref << ": " << r.error().text();
    EXPECT_EQ(*r, want);
  }
  // A bad port is a parse error, still under the verify sentinel.
  const std::pair<std::string, std::string> refused[] = {
      {"//evil.example/x.zip", "verify: 허용 안 된 주소 evil.example"},
      {"http://morvika.app/x.zip", "verify: 허용 안 된 주소 morvika.app"},
      {"https://dl.morvika.app:8443/x.zip", "verify: 허용 안 된 주소 dl.morvika.app:8443"},
      {"https://morvika.app:x/",
       "verify: parse \"https://morvika.app:x/\": invalid port \":x\" after host"},
  };
  for (const auto& [ref, want] : refused) {
    auto r = feed::ResolveURL(ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().text(), want);
    EXPECT_TRUE(is(r.error(), Sentinel::verify));
  }
}

// The variables are read when NewClient builds its options, so unsetting them right after does not
// change the client.
TEST_F(SignedFetch, NewClientTakesTheDevEnvironment) {
  publish(kDoc, "doc", first);
  srv.redirect("/away", "https://evil.example/");
  // The trailing ", " leaves an empty last entry that NewClient must skip.
  std::string entries;
  for (const auto& e : srv.connect_to())
    entries += e + ", ";
  ::setenv("MORVIKA_DEV_CA_FILE", srv.ca_file().c_str(), 1);
  ::setenv("MORVIKA_DEV_CONNECT_TO", entries.c_str(), 1);
  auto c = feed::NewClient();
  ::unsetenv("MORVIKA_DEV_CA_FILE");
  ::unsetenv("MORVIKA_DEV_CONNECT_TO");
  auto r = feed::FetchSigned({}, *c, srv.site_url(kDoc));
  ASSERT_TRUE(r) << r.error().text();
  // The redirect check comes with it.
  auto away = feed::Get({}, *c, srv.site_url("/away"), 10);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().text(),
            "Get \"https://evil.example/\": verify: 허용 안 된 주소로 넘겨 줌 evil.example");
}

}  // namespace
