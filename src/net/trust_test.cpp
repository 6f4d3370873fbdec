/*
 * Tests FindTrust against imagined machines: each Machine holds environment variables, the files
 * that exist and the folders with hashed names, and probe() turns them into a TrustProbe whose
 * three lookups answer only from those sets. Table cases check which bundle file and which folder
 * come back for each layout, and that a variable wins only when it names something present. With
 * no store found, the error must list the places tried. Under "darwin" only the macOS list of
 * bundles is searched, and the error speaks of that list.
 */
#include "net/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace morvika::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A machine made of the given environment, files and hashed folders.
struct Machine {
  // A name missing from env reads as an empty string through the probe, which is how an unset
  // variable looks to FindTrust.
  std::map<std::string, std::string> env;
  std::set<std::string> files, hashed;

  // The lambdas capture this, so the probe reads the Machine's sets at each call and must not
  // outlive the Machine.
  TrustProbe probe() const {
    return TrustProbe{
        .getenv = [this](const std::string& n) { return env.contains(n) ? env.at(n) : ""; },
        .is_file = [this](const std::string& p) { return files.contains(p); },
        .is_hashed_folder = [this](const std::string& p) { return hashed.contains(p); },
    };
  }
};

TEST(FindTrust, EachDistributionsLayout) {
  struct Case {
    const char* name;
    Machine machine;
    TrustStore want;
  };
  // Order matters in these cases. Where both cert.pem and ca-bundle.crt exist, ca-bundle.crt is
  // expected, so it comes earlier in FindTrust's list. On the Debian layout a hashed folder is
  // returned alone although ca-certificates.crt exists beside it. A set SSL_CERT_FILE leaves
  // folder empty even though /etc/ssl/certs is hashed.
  const Case cases[] = {
      {"Debian: the hashed folder alone",
       {{}, {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}},
       {"", "/etc/ssl/certs"}},
      {"a bundle beside a folder without hashed names",
       {{}, {"/etc/ssl/certs/ca-certificates.crt"}, {}},
       {"/etc/ssl/certs/ca-certificates.crt", ""}},
      {"Fedora",
       {{}, {"/etc/pki/tls/certs/ca-bundle.crt"}, {}},
       {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"RHEL's extracted bundle",
       {{}, {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {}},
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""}},
      {"openSUSE", {{}, {"/etc/ssl/ca-bundle.pem"}, {}}, {"/etc/ssl/ca-bundle.pem", ""}},
      {"cert.pem", {{}, {"/etc/ssl/cert.pem"}, {}}, {"/etc/ssl/cert.pem", ""}},
      {"cacert.pem", {{}, {"/etc/pki/tls/cacert.pem"}, {}}, {"/etc/pki/tls/cacert.pem", ""}},
      {"the first bundle wins",
       {{}, {"/etc/ssl/cert.pem", "/etc/pki/tls/certs/ca-bundle.crt"}, {}},
       {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"a hashed folder only", {{}, {}, {"/etc/pki/tls/certs"}}, {"", "/etc/pki/tls/certs"}},
      {"SSL_CERT_FILE over the system's",
       {{{"SSL_CERT_FILE", "/opt/ca.pem"}},
        {"/opt/ca.pem", "/etc/ssl/cert.pem"},
        {"/etc/ssl/certs"}},
       {"/opt/ca.pem", ""}},
      {"SSL_CERT_DIR over the system's",
       {{{"SSL_CERT_DIR", "/opt/certs"}}, {"/etc/ssl/cert.pem"}, {"/opt/certs", "/etc/ssl/certs"}},
       {"", "/opt/certs"}},
      {"both variables",
       {{{"SSL_CERT_FILE", "/opt/ca.pem"}, {"SSL_CERT_DIR", "/opt/certs"}},
        {"/opt/ca.pem"},
        {"/opt/certs"}},
       {"/opt/ca.pem", "/opt/certs"}},
      {"a variable naming nothing is passed over",
       {{{"SSL_CERT_FILE", "/gone.pem"}}, {"/etc/ssl/cert.pem"}, {}},
       {"/etc/ssl/cert.pem", ""}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags every failure below with the case's name, since all cases share these
    // assertions.
    SCOPED_TRACE(c.name);
    auto got = FindTrust(c.machine.probe());
    // An ASSERT returns from the whole test, so one case without a store stops the later ones; the
    // error text is streamed only when it fails.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->file, c.want.file);
    EXPECT_EQ(got->folder, c.want.folder);
  }
}

TEST(FindTrust, NoStoreIsAnErrorNamingThePlaces) {
  // A folder of the usual name without hashed names is no trust store either.
  const Machine bare{{{"SSL_CERT_FILE", "/gone.pem"}}, {}, {}};
  // SSL_CERT_FILE names a missing file and nothing else exists, so every place is tried and none
  // answers.
  auto got = FindTrust(bare.probe());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("no trusted certificate authorities"));
  // Two system bundles are checked by name to show the message lists the places searched, not just
  // the summary.
  EXPECT_THAT(got.error().text(), HasSubstr("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_THAT(got.error().text(), HasSubstr("/etc/pki/tls/certs/ca-bundle.crt"));
}

// macOS: its own bundle first, then Homebrew's and MacPorts'; the hashed folders and bundles
// of the Linux distributions are not looked at.
TEST(FindTrust, MacLayouts) {
  struct Case {
    const char* name;
    Machine machine;
    TrustStore want;
  };
  const Case cases[] = {
      {"the system's bundle before Homebrew's",
       {{}, {"/etc/ssl/cert.pem", "/opt/homebrew/etc/ca-certificates/cert.pem"}, {}},
       {"/etc/ssl/cert.pem", ""}},
      {"a hashed /etc/ssl/certs is no macOS store",
       {{}, {"/etc/ssl/cert.pem"}, {"/etc/ssl/certs"}},
       {"/etc/ssl/cert.pem", ""}},
      {"Homebrew on Apple processors",
       {{}, {"/opt/homebrew/etc/ca-certificates/cert.pem"}, {}},
       {"/opt/homebrew/etc/ca-certificates/cert.pem", ""}},
      {"Homebrew on Intel processors",
       {{}, {"/usr/local/etc/openssl@3/cert.pem"}, {}},
       {"/usr/local/etc/openssl@3/cert.pem", ""}},
      {"MacPorts",
       {{}, {"/opt/local/share/curl/curl-ca-bundle.crt"}, {}},
       {"/opt/local/share/curl/curl-ca-bundle.crt", ""}},
      {"SSL_CERT_FILE is the whole answer",
       {{{"SSL_CERT_FILE", "/Users/me/ca.pem"}}, {"/Users/me/ca.pem", "/etc/ssl/cert.pem"}, {}},
       {"/Users/me/ca.pem", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FindTrust(c.machine.probe(), "darwin");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->file, c.want.file);
    EXPECT_EQ(got->folder, c.want.folder);
  }

  // A Debian bundle on a Mac is not where macOS keeps anything: with none of its own places
  // filled the error names every one of them.
  const Machine bare{{}, {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs"}};
  auto got = FindTrust(bare.probe(), "darwin");
  ASSERT_FALSE(got);
  // Going over kMacTrustBundles keeps this check in step with the list FindTrust searches.
  for (std::string_view place : kMacTrustBundles)
    EXPECT_THAT(got.error().text(), HasSubstr(std::string(place)));
  EXPECT_THAT(got.error().text(), HasSubstr("SSL_CERT_FILE"));
  // The Linux advice about a package must not appear in the macOS message.
  EXPECT_THAT(got.error().text(), Not(HasSubstr("ca-certificates package")));
}

}  // namespace
}  // namespace morvika::net
