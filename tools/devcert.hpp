// A throwaway certificate authority and server certificate for the development server.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvika::maker {

struct DevCertificates {
  std::string ca_pem;    // the CA certificate: what clients are told to trust
  std::string cert_pem;  // the server's certificate, signed by the CA
  std::string key_pem;   // the server's private key
};

// A fresh P-256 CA and a server certificate for the given DNS names and IP addresses,
// valid from an hour ago for 30 days. The CA's key is dropped once it has signed.
Result<DevCertificates> MakeDevCertificates(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses);

}  // namespace morvika::maker
