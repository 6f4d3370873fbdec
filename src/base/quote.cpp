#include "base/quote.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace morvika::base {

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decode_utf8(s.substr(i));
    // An invalid sequence is escaped one byte at a time, so that the following byte gets its own
    // chance to start a valid character.
    if (c == kInvalidRune) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (is_print(c)) {
          out.append(s.substr(i, n));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace morvika::base
