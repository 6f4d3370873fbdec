/*
 * Strips Unicode white space from both ends of a view by decoding one code point at a time with
 * decode_utf8 and testing it with is_space; the result points into the caller's text.
 */
#include "base/trim.hpp"

#include "base/utf8.hpp"

namespace morvika::base {

namespace {

bool is_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = decode_utf8(s);
    // A byte that does not decode ends trimming on this side.
    if (c == kInvalidRune || !is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last code point: at most four bytes back.
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes to reach the lead byte of the last code
    // point.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [c, n] = decode_utf8(s.substr(start));
    // A sequence that decodes but stops short of the end, as with stray continuation bytes, also
    // ends the trim.
    if (c == kInvalidRune || start + n != s.size() || !is_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace morvika::base
