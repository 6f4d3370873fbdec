/*
 * Generates the extension's RSA key pair and writes the private half as PEM through
 * write_secret_file, which refuses to overwrite an existing file. It then returns the Base64 of
 * the public half's DER encoding.
 */
#include "tools/extkey.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "tools/keyfile.hpp"

namespace morvika::maker {

namespace {

constexpr unsigned kBits = 2048;

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

Result<std::string> generate_ext_key_file(const std::filesystem::path& path) {
  const std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_RSA_gen(kBits));
  if (!key) return base::fail(Error("could not make an RSA key pair"));

  // The PEM is written into a secure-heap memory BIO, and its bytes are then copied out with
  // BIO_get_mem_data.
  const std::unique_ptr<BIO, FreeBio> pem(BIO_new(BIO_s_secmem()));
  if (!pem ||
      PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail(Error("could not write the private key as PEM"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  std::string text(data, static_cast<std::size_t>(size));
  MORVIKA_TRY(write_secret_file(path, text));

  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it is released with OPENSSL_free
  // once copied.
  const int der_size = i2d_PUBKEY(key.get(), &der);
  if (der_size <= 0) return base::fail(Error("could not encode the public key"));
  std::string public_der(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_free(der);
  return base64(public_der);
}

}  // namespace morvika::maker
