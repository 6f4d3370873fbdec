/*
 * Creates a throwaway certificate authority and one server certificate signed by it, returned as
 * PEM text. Two P-256 keys are generated. new_cert fills the fields both certificates share, and
 * add_ext attaches each extension against a given issuer. The CA is self-issued and signed with
 * its own key. The server certificate takes the CA's subject as issuer, the given DNS names and IP
 * addresses as alternative names, and the CA's signature. Every OpenSSL failure becomes an Error
 * built from the library's error queue. The owning wrappers free keys, certificates, BIOs and
 * BIGNUMs on each return path.
 */
#include "tools/devcert.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morvika::maker {

namespace {

// A single deleter with an overload for each OpenSSL type held by unique_ptr.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reports the earliest queued error and then clears the queue, so a later failure does not show a
// stale one. An empty queue gives "unknown error".
Error ssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("{}: {}", what, buf));
}

// The issuer certificate is given so identifier extensions can refer to it. The extension object
// is freed after adding, whether or not adding succeeded.
Result<void> add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return base::fail(ssl_error("certificate extension " + value));
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return base::fail(ssl_error("certificate extension " + value));
  return {};
}

Result<Cert> new_cert(EVP_PKEY* key, const std::string& common_name) {
  Cert cert(X509_new());
  if (!cert) return base::fail(ssl_error("new certificate"));
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  // The serial is 120 random bits. Version value 2 means X.509 v3. Validity runs from one hour
  // before now, so a clock a little behind still accepts it, to 30 days ahead.
  if (!serial || !BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_set_version(cert.get(), 2) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) ||
      !X509_set_pubkey(cert.get(), key)) {
    return base::fail(ssl_error("certificate fields"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("morvika-release serve"),
                                  -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                  -1, 0)) {
    return base::fail(ssl_error("certificate name"));
  }
  return cert;
}

// The write callback fills a memory BIO. The data pointer belongs to that BIO, so it is copied
// into a string before the BIO is freed.
Result<std::string> pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return base::fail(ssl_error("PEM"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<DevCertificates> MakeDevCertificates(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  // Both keys use curve P-256, and a failure of either fails the whole call.
  if (!ca_key || !server_key) return base::fail(ssl_error("key generation"));

  Cert ca = MORVIKA_TRY(new_cert(ca_key.get(), "throwaway development CA"));
  X509* c = ca.get();
  // Self-issued: the issuer is its own subject, and add_ext below is also given c as issuer.
  if (!X509_set_issuer_name(c, X509_get_subject_name(c))) return base::fail(ssl_error("issuer"));
  // pathlen:0 lets this CA sign only end-entity certificates, not further CAs.
  MORVIKA_TRY(add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  MORVIKA_TRY(add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
  // The subject key identifier must exist before the server's authority key identifier, added with
  // keyid:always, refers to it.
  MORVIKA_TRY(add_ext(c, c, NID_subject_key_identifier, "hash"));
  // Signing comes last because the signature covers every extension added before it.
  if (!X509_sign(c, ca_key.get(), EVP_sha256())) return base::fail(ssl_error("sign CA"));

  // The subject common name is the first DNS name, or "localhost" when none is given.
  const std::string cn = dns_names.empty() ? "localhost" : dns_names.front();
  Cert server = MORVIKA_TRY(new_cert(server_key.get(), cn));
  X509* s = server.get();
  if (!X509_set_issuer_name(s, X509_get_subject_name(c))) return base::fail(ssl_error("issuer"));
  std::vector<std::string> names;
  for (const auto& d : dns_names)
    names.push_back("DNS:" + d);
  for (const auto& ip : ip_addresses)
    names.push_back("IP:" + ip);
  const std::string san = fmt::format("{}", fmt::join(names, ","));
  MORVIKA_TRY(add_ext(s, c, NID_basic_constraints, "critical,CA:FALSE"));
  MORVIKA_TRY(add_ext(s, c, NID_key_usage, "critical,digitalSignature"));
  MORVIKA_TRY(add_ext(s, c, NID_ext_key_usage, "serverAuth"));
  MORVIKA_TRY(add_ext(s, c, NID_subject_alt_name, san));
  MORVIKA_TRY(add_ext(s, c, NID_authority_key_identifier, "keyid:always"));
  if (!X509_sign(s, ca_key.get(), EVP_sha256())) return base::fail(ssl_error("sign server"));

  DevCertificates out;
  // Only the server's private key is exported. The CA key is freed on return, so this CA can sign
  // nothing more.
  out.ca_pem = MORVIKA_TRY(pem([&](BIO* b) { return PEM_write_bio_X509(b, c); }));
  out.cert_pem = MORVIKA_TRY(pem([&](BIO* b) { return PEM_write_bio_X509(b, s); }));
  out.key_pem = MORVIKA_TRY(pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  }));
  return out;
}

}  // namespace morvika::maker
