/*
 * Table tests of parse_url, resolve_reference, URL::text and trim_space. Each row gives an input
 * and the parts or text expected, and each failure prints the input so the failing row can be
 * found.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include "base/trim.hpp"

namespace morvika::base {
namespace {

TEST(ParseURL, SplitsTheAuthority) {
  struct Case {
    std::string text, scheme, host, hostname, port, path;
    bool has_user;
  };
  // Rows cover upper-case scheme folding, an empty port after ":", empty and "@"-bearing user
  // information, a bracketed IPv6 host, a scheme-relative reference, a bare relative path and a
  // scheme without authority.
  const Case cases[] = {
      {"HTTPS://Morvika.app/a/b", "https", "Morvika.app", "Morvika.app", "", "/a/b", false},
      {"https://morvika.app:443/x", "https", "morvika.app:443", "morvika.app", "443", "/x", false},
      {"https://morvika.app:/x", "https", "morvika.app:", "morvika.app", "", "/x", false},
      {"https://@morvika.app/", "https", "morvika.app", "morvika.app", "", "/", true},
      {"https://u:p@a@morvika.app", "https", "morvika.app", "morvika.app", "", "", true},
      {"https://[::1]:8443/", "https", "[::1]:8443", "::1", "8443", "/", false},
      {"//dl.morvika.app/x.zip", "", "dl.morvika.app", "dl.morvika.app", "", "/x.zip", false},
      {"x.zip", "", "", "", "", "x.zip", false},
      {"https:opaque", "https", "", "", "", "opaque", false},
  };
  for (const Case& c : cases) {
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostname, c.hostname) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->has_user, c.has_user) << c.text;
  }
  // Checks that query and fragment are split off without their "?" and "#" and that text()
  // rebuilds the same address.
  auto q = parse_url("https://h/p?a=1#frag");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->query, "a=1");
  EXPECT_EQ(q->fragment, "frag");
  EXPECT_EQ(q->text(), "https://h/p?a=1#frag");
}

// Each row expects the full error text, so changing a reason in url.cpp needs the same change
// here.
TEST(ParseURL, RefusesMalformedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://morvika.app:abc/",
       "parse \"https://morvika.app:abc/\": invalid port \":abc\" after host"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"https://morvika.app/\n",
       "parse \"https://morvika.app/\\n\": net/url: invalid control character in URL"},
      {"https://morvika.app/%zz", "parse \"https://morvika.app/%zz\": invalid URL escape \"%zz\""},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"https://mor vika.app/",
       "parse \"https://mor vika.app/\": invalid character \" \" in host name"},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
  };
  for (const auto& [text, want] : cases) {
    auto u = parse_url(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().text(), want);
  }
}

TEST(ResolveReference, FollowsRFC3986) {
  // The examples of RFC 3986 section 5.4.
  auto base = parse_url("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g..", "http://a/b/c/g.."},
  };
  // Each reference is parsed and then compared through text(), so a row can fail on parsing, on
  // resolution or on escaping.
  for (const auto& [ref, want] : cases) {
    auto r = parse_url(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(resolve_reference(*base, *r).text(), want) << ref;
  }
  // A base with an empty path merges under "/".
  auto host_only = parse_url("https://morvika.app");
  auto name = parse_url("x.zip");
  EXPECT_EQ(resolve_reference(*host_only, *name).text(), "https://morvika.app/x.zip");
}

TEST(URLText, EscapesWhatCannotStandInAPath) {
  // The path holds a space and one three-byte UTF-8 character; text() escapes each byte in
  // upper-case hex.
  auto u = parse_url("https://morvika.app/a b/\xed\x95\x9c.zip");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text(), "https://morvika.app/a%20b/%ED%95%9C.zip");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_space(" \t\r\nabc\n"), "abc");
  // Trims a two-byte space at the front and a three-byte space at the end while keeping the inner
  // ASCII space.
  EXPECT_EQ(trim_space("\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(trim_space("   "), "");
  // An undecodable byte stops trimming and is kept; only the space after it goes.
  EXPECT_EQ(trim_space("\xff "), "\xff");
}

}  // namespace
}  // namespace morvika::base
