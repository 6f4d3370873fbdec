// The extension's own signing key: the RSA key pair whose public half, in the manifest's
// "key", fixes the extension's ID wherever it is loaded unpacked.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace morvika::maker {

// Makes a new RSA-2048 key pair, writes its private key (PEM, PKCS #8) to path, created
// exclusively with permission 0600, and returns the manifest "key": the standard Base64 of
// the public key's DER SubjectPublicKeyInfo.
Result<std::string> generate_ext_key_file(const std::filesystem::path& path);

}  // namespace morvika::maker
