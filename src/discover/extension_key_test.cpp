// The extension's Chromium ID and identity marker are build settings; both must belong to the
// public key the extension's manifest carries.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "build_settings.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::discover {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

TEST(ExtensionKey, IdAndMarkerBelongToThePublicKey) {
  ASSERT_GE(sodium_init(), 0);
  const std::string text = trimmed(
      testing::read_text(std::string(MORVIKA_SOURCE_DIR) + "/keys/extension-public-key.txt"));
  ASSERT_FALSE(text.empty());

  std::string der(text.size(), '\0');
  std::size_t derLen = 0;
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), text.data(),
                        text.size(), nullptr, &derLen, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(der.data()), derLen);

  // Chromium's ID: the first 32 hex digits of the SHA-256, each digit 0-f written as a-p.
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
    id.push_back(static_cast<char>('a' + (digest[i] & 0xF)));
  }
  EXPECT_EQ(id, settings::kExtensionID);

  EXPECT_EQ(settings::kExtensionMarker.size(), 46u);
  EXPECT_NE(text.find(settings::kExtensionMarker), std::string::npos);
}

}  // namespace
}  // namespace morvika::discover
