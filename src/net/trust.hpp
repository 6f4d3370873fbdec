// Where the system keeps the certificate authorities it trusts. A libcurl linked into the
// program knows no CA path of its own, so the HTTP client asks here, once per client.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::net {

// What the search looks at; the default reads the real system.
struct TrustProbe {
  // The environment variable's value, empty when unset.
  std::function<std::string(const std::string& name)> getenv;
  std::function<bool(const std::string& path)> is_file;
  // Whether the folder holds certificates under the hashed names OpenSSL looks anchors up
  // by ("5ad8a5d6.0"); a folder without them is of no use to it.
  std::function<bool(const std::string& path)> is_hashed_folder;
};

TrustProbe SystemTrustProbe();

// The trust store to hand to OpenSSL: a PEM bundle, a hashed folder, or both.
struct TrustStore {
  std::string file;
  std::string folder;
};

// The bundle files of the common distributions, in the order they are tried.
inline constexpr std::string_view kTrustBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",
    "/etc/pki/tls/cacert.pem",
};
inline constexpr std::string_view kTrustFolders[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// macOS keeps its anchors in the Keychain, which OpenSSL cannot read; the system ships them as
// a PEM bundle too, and Homebrew and MacPorts install their own.
inline constexpr std::string_view kMacTrustBundles[] = {
    "/etc/ssl/cert.pem",                           // macOS itself
    "/opt/homebrew/etc/ca-certificates/cert.pem",  // Homebrew on Apple processors
    "/opt/homebrew/etc/openssl@3/cert.pem",        // Homebrew's OpenSSL
    "/usr/local/etc/ca-certificates/cert.pem",     // Homebrew on Intel processors
    "/usr/local/etc/openssl@3/cert.pem",           // Homebrew's OpenSSL
    "/opt/local/etc/openssl/cert.pem",             // MacPorts
    "/opt/local/share/curl/curl-ca-bundle.crt",    // MacPorts' curl
};

// The system's trust store. SSL_CERT_FILE and SSL_CERT_DIR, where set and present, are the
// whole answer. Otherwise the first hashed folder is used alone where one exists (it holds
// the anchors the bundle is made from, and OpenSSL then reads only the ones a handshake asks
// for instead of parsing the whole bundle), else the first bundle file. With none of them,
// an error naming every place looked at. goos "darwin" looks at the macOS bundles alone.
Result<TrustStore> FindTrust(const TrustProbe& probe, std::string_view goos = "linux");

}  // namespace morvika::net
