#include "net/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace morvika::net {
namespace {

using ::testing::HasSubstr;

// A machine made of the given environment, files and hashed folders.
struct Machine {
  std::map<std::string, std::string> env;
  std::set<std::string> files, hashed;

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
    SCOPED_TRACE(c.name);
    auto got = FindTrust(c.machine.probe());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->file, c.want.file);
    EXPECT_EQ(got->folder, c.want.folder);
  }
}

TEST(FindTrust, NoStoreIsAnErrorNamingThePlaces) {
  // A folder of the usual name without hashed names is no trust store either.
  const Machine bare{{{"SSL_CERT_FILE", "/gone.pem"}}, {}, {}};
  auto got = FindTrust(bare.probe());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("no trusted certificate authorities"));
  EXPECT_THAT(got.error().text(), HasSubstr("/etc/ssl/certs/ca-certificates.crt"));
  EXPECT_THAT(got.error().text(), HasSubstr("/etc/pki/tls/certs/ca-bundle.crt"));
}

}  // namespace
}  // namespace morvika::net
