// The maker's Ed25519 signing key: key files, signatures checked with the updater's own
// Verify, and the small encodings around them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::maker {

// Standard Base64 (alphabet with "+" and "/", "=" padding).
std::string base64(std::string_view bytes);
// Decodes standard Base64; white space inside and around the text is skipped.
std::optional<std::string> unbase64(std::string_view text);

// A key pair held in memory; the secret half is wiped when the value goes away.
class SigningKey {
 public:
  SigningKey() = default;
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // From the 32-byte seed (libsodium's crypto_sign_seed_keypair).
  static SigningKey from_seed(std::string_view seed);

  const std::string& public_key() const { return public_; }  // 32 bytes
  std::string public_base64() const { return base64(public_); }

  // A ".sig" file's content for message: Base64 of the detached signature and a line feed.
  // The signature is checked with the updater's Verify before it is returned.
  Result<std::string> sign(std::string_view message) const;

  // Whether this build's trusted keys (MORVIKA_PUBLIC_KEYS) include this key.
  bool trusted_by_build() const;

 private:
  std::string public_;
  std::string secret_;  // 64 bytes, libsodium layout
};

// Makes a new key pair and writes the seed's Base64 and a line feed to path, created
// exclusively with permission 0600; an existing file is never overwritten. Returns the key.
Result<SigningKey> generate_key_file(const std::filesystem::path& path);

// Writes text to path, created exclusively with permission 0600 (an existing file is never
// overwritten) and flushed; text is wiped either way, and a file written only in part removed.
Result<void> write_secret_file(const std::filesystem::path& path, std::string& text);

// Reads a key file. Refuses a file that its group or other users can read, and one that
// does not hold the Base64 of a 32-byte seed; the file's content is never put into an error.
Result<SigningKey> load_key_file(const std::filesystem::path& path);

}  // namespace morvika::maker
