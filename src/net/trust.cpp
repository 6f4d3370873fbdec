/*
 * Finds the certificate-authority store to hand to OpenSSL by asking a TrustProbe, whose functions
 * can be replaced. SystemTrustProbe wires them to the process environment and std::filesystem.
 * FindTrust tries the environment variables, then the platform's folders, then its bundle files,
 * and fails with a message listing every place it tried.
 */
#include "net/trust.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <span>
#include <vector>

#include "sys/env.hpp"
#include "sys/fs.hpp"

namespace morvika::net {

namespace {

bool is_hashed_name(const std::string& name) {
  // Eight lowercase hex digits and ".0", as in "5ad8a5d6.0". The first character that is not a hex
  // digit must be at index 8, the dot.
  return name.size() == 10 && name.ends_with(".0") &&
         name.find_first_not_of("0123456789abcdef") == 8;
}

}  // namespace

TrustProbe SystemTrustProbe() {
  TrustProbe p;
  p.getenv = sys::process_getenv;
  p.is_file = [](const std::string& path) {
    // The error_code overload makes a missing or unreadable path false instead of an exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(sys::path_of(path), ec);
  };
  p.is_hashed_folder = [](const std::string& path) {
    std::error_code ec;
    // Iteration stops at the first error, so a folder that cannot be read counts as not hashed.
    for (std::filesystem::directory_iterator it(sys::path_of(path), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (is_hashed_name(it->path().filename().string())) return true;
    }
    return false;
  };
  return p;
}

Result<TrustStore> FindTrust(const TrustProbe& probe, std::string_view goos) {
  const bool mac = goos == "darwin";
  const std::span<const std::string_view> bundles =
      mac ? std::span<const std::string_view>(kMacTrustBundles)
          : std::span<const std::string_view>(kTrustBundles);
  const std::span<const std::string_view> folders =
      mac ? std::span<const std::string_view>() : std::span<const std::string_view>(kTrustFolders);
  TrustStore env;
  // Each variable counts only when set and naming a usable file or hashed folder; either one alone
  // is returned as the whole store.
  if (const std::string f = probe.getenv("SSL_CERT_FILE"); !f.empty() && probe.is_file(f))
    env.file = f;
  if (const std::string d = probe.getenv("SSL_CERT_DIR"); !d.empty() && probe.is_hashed_folder(d))
    env.folder = d;
  if (!env.file.empty() || !env.folder.empty()) return env;

  for (std::string_view folder : folders) {
    if (probe.is_hashed_folder(std::string(folder))) return TrustStore{"", std::string(folder)};
  }
  for (std::string_view file : bundles) {
    if (probe.is_file(std::string(file))) return TrustStore{std::string(file), ""};
  }
  // The message lists the variables, then the bundles, then the folders.
  std::vector<std::string_view> looked{"SSL_CERT_FILE", "SSL_CERT_DIR"};
  looked.insert(looked.end(), bundles.begin(), bundles.end());
  looked.insert(looked.end(), folders.begin(), folders.end());
  return base::fail(Error(fmt::format(
      "no trusted certificate authorities on this system (none of {} holds any); {}",
      fmt::join(looked, ", "),
      mac ? "name a bundle of them with SSL_CERT_FILE (macOS ships one as /etc/ssl/cert.pem)"
          : "install the ca-certificates package or name a bundle with SSL_CERT_FILE")));
}

}  // namespace morvika::net
