// SHA-256 (libsodium) with lower-case hexadecimal output.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace morvika::base {

// A running digest over data given in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The 64 lower-case hexadecimal characters of the digest; ends the running digest.
  std::string hex();

 private:
  crypto_hash_sha256_state state_{};
};

// The digest of data, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

}  // namespace morvika::base
