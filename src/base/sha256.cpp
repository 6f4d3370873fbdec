#include "base/sha256.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <utility>

#if MORVIKA_OPENSSL_SHA256
#include <openssl/evp.h>
#endif

namespace morvika::base {

namespace {

constexpr std::size_t kBytes = crypto_hash_sha256_BYTES;

std::string to_hex(const std::array<unsigned char, kBytes>& sum) {
  char hex[kBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sum.data(), sum.size());
  return std::string(hex, kBytes * 2);
}

}  // namespace

#if MORVIKA_OPENSSL_SHA256

namespace {

// The algorithm, looked up once rather than at every start, in a library context of its own:
// the system's OpenSSL configuration (which may load other providers or none) has no say in
// checking files against their digests.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(OSSL_LIB_CTX_new(), "SHA256", nullptr);
  return md;
}

// The library fails only without memory, which this program does not survive either.
void must(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  must(ctx_ && EVP_DigestInit_ex(ctx_, sha256(), nullptr) == 1);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  must(ctx_ && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1);
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this == &other) return *this;
  if (!ctx_) ctx_ = EVP_MD_CTX_new();  // moved from
  must(ctx_ && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1);
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(std::string_view data) {
  must(EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1);
}

std::string Sha256::hex() {
  std::array<unsigned char, kBytes> sum{};
  must(EVP_DigestFinal_ex(ctx_, sum.data(), nullptr) == 1);
  return to_hex(sum);
}

#else

Sha256::Sha256() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  crypto_hash_sha256_init(&state_);
}

void Sha256::update(std::string_view data) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
}

std::string Sha256::hex() {
  std::array<unsigned char, kBytes> sum{};
  crypto_hash_sha256_final(&state_, sum.data());
  return to_hex(sum);
}

#endif

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

}  // namespace morvika::base
