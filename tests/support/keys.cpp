#include "tests/support/keys.hpp"

#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvika::testing {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "keys: %s\n", what.c_str());
  std::abort();
}

void init() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) die("sodium_init failed");
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

TestKey TestKey::generate() {
  init();
  TestKey k;
  k.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  k.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                      reinterpret_cast<unsigned char*>(k.secret_key.data()));
  return k;
}

TestKey TestKey::fixture() {
  init();
  const std::string path = MORVIKA_SOURCE_DIR "/tests/fixtures/TEST-ONLY-signing-key.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string b64 = text.str();
  while (!b64.empty() && std::isspace(static_cast<unsigned char>(b64.back())))
    b64.pop_back();

  unsigned char seed[crypto_sign_SEEDBYTES];
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(seed, sizeof seed, b64.data(), b64.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || len != sizeof seed) {
    die("the seed in " + path + " is not Base64 of 32 bytes");
  }
  TestKey k;
  k.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  k.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                           reinterpret_cast<unsigned char*>(k.secret_key.data()), seed);
  sodium_memzero(seed, sizeof seed);
  return k;
}

std::string TestKey::public_base64() const {
  return base64(public_key);
}

std::string TestKey::sign_base64(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_key.data()));
  return base64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

}  // namespace morvika::testing
