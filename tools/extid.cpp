/*
 * Derives an extension's identity from its Base64 DER public key. identity_of_file finds that key
 * as a whole file or as a manifest's "key" member and passes it to identity_of_key.
 * identity_of_key checks that the key decodes and is long enough, hashes the DER bytes into the
 * a-p ID, and cuts the marker out of the Base64 text.
 */
#include "tools/extid.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/sha256.hpp"
#include "sys/fs.hpp"
#include "tools/keyfile.hpp"

namespace morvika::maker {

namespace {

constexpr std::size_t kMarkerOffset = 64;
constexpr std::size_t kMarkerLength = 46;

std::string strip_space(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace

Result<ExtIdentity> identity_of_key(std::string_view base64_key) {
  const std::string text = strip_space(base64_key);
  auto der = unbase64(text);
  if (!der || der->empty()) return base::fail(Error("the key is not standard Base64"));
  // The marker is text[64, 110), so a key shorter than 110 Base64 characters is refused before
  // substr could run past its end.
  if (text.size() < kMarkerOffset + kMarkerLength) {
    return base::fail(Error(fmt::format(
        "the key is {} Base64 characters long; an extension's public key has well over {}",
        text.size(), kMarkerOffset + kMarkerLength)));
  }
  // Chromium: SHA-256 of the DER key, first 32 hex digits, each 0-9a-f turned into a-p.
  const std::string hex = base::sha256_hex(*der);
  ExtIdentity out;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = hex[i];
    // Maps a hex digit to its value, then to a letter: '0' gives 'a', 'c' (12) gives 'm' and 'f'
    // (15) gives 'p'.
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    out.id += static_cast<char>('a' + v);
  }
  out.marker = text.substr(kMarkerOffset, kMarkerLength);
  return out;
}

Result<ExtIdentity> identity_of_file(const std::filesystem::path& path) {
  std::string text = MORVIKA_TRY(sys::read_file(path));
  // A leading UTF-8 byte-order mark is dropped so that a manifest saved with one still starts with
  // its brace.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return base::fail(Error(fmt::format("{} is empty", path.string())));
  // Text that does not start with a brace is taken as the bare Base64 key.
  if (text[first] != '{') return identity_of_key(text);

  std::string key;
  if (auto r =
          base::json::decode(text, base::json::Trailing::reject, {{"key", base::json::into(key)}});
      !r) {
    return base::fail(
        base::wrap(fmt::format("{} is not a valid manifest", path.string()), r.error()));
  }
  if (key.empty()) {
    return base::fail(Error(fmt::format("{} has no \"key\" member", path.string())));
  }
  return identity_of_key(key);
}

}  // namespace morvika::maker
