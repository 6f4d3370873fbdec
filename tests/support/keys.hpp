// Ed25519 keys for tests: fresh pairs made at test time, and the committed fixture pair
// (tests/fixtures/TEST-ONLY-signing-key.*) that dev and asan builds trust so end-to-end
// tests of the real binary can sign documents.
#pragma once

#include <string>
#include <string_view>

namespace morvika::testing {

struct TestKey {
  std::string public_key;  // 32 raw bytes
  std::string secret_key;  // 64 raw bytes (libsodium layout)

  static TestKey generate();
  static TestKey fixture();  // the committed TEST-ONLY pair

  // Base64 (standard alphabet, padded) of the public key, as MORVIKA_PUBLIC_KEYS takes it.
  std::string public_base64() const;
  // Base64 of the detached signature over message, as a ".sig" file holds it.
  std::string sign_base64(std::string_view message) const;
};

}  // namespace morvika::testing
