// SHA-256 with lower-case hexadecimal output: OpenSSL's libcrypto where the program links it
// (its code uses the processor's SHA instructions), libsodium elsewhere.
#pragma once

#include <string>
#include <string_view>

#if MORVIKA_OPENSSL_SHA256
struct evp_md_ctx_st;
#else
#include <sodium.h>
#endif

namespace morvika::base {

// A running digest over data given in pieces. A copy goes on from where the original stood.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The 64 lower-case hexadecimal characters of the digest; ends the running digest.
  std::string hex();

#if MORVIKA_OPENSSL_SHA256
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

 private:
  evp_md_ctx_st* ctx_ = nullptr;
#else
 private:
  crypto_hash_sha256_state state_{};
#endif
};

// The digest of data, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

}  // namespace morvika::base
