// The extension's identity as Chromium and the updater see it, from its public key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::maker {

struct ExtIdentity {
  std::string id;      // Chromium extension ID: 32 letters a-p
  std::string marker;  // the 46 Base64 characters of the key from offset 64
};

// From the Base64 text of the DER public key (a manifest's "key"). White space is ignored.
Result<ExtIdentity> identity_of_key(std::string_view base64_key);

// From an extension manifest (its "key" member) or from a file holding the Base64 key.
Result<ExtIdentity> identity_of_file(const std::filesystem::path& path);

}  // namespace morvika::maker
