/*
 * Decodes, completes and encodes UTF-8, and builds case folding on top: to_lower walks text with
 * decode_utf8, maps each code point with simple_lower and writes it back with append_utf8, copying
 * bytes that do not decode. ascii_iequal compares byte by byte and folds only A to Z.
 */
#include "base/utf8.hpp"

#include "base/unicode.hpp"

namespace morvika::base {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
  if (s.empty()) return {kInvalidRune, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  // A truncated sequence consumes one byte, so callers resume at the next byte.
  if (s.size() < n) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return {kInvalidRune, 1};
    c = (c << 6) | (b & 0x3f);
  }
  // The per-length minimum refuses overlong forms, such as two bytes that give a value below 0x80;
  // values past U+10FFFF and UTF-16 surrogates are refused too.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {kInvalidRune, 1};
  return {c, n};
}

std::size_t utf8_complete(std::string_view s) {
  // The last lead byte, at most three continuation bytes back.
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xc0) == 0x80) continue;
    const std::size_t need = (b & 0xe0) == 0xc0   ? 2
                             : (b & 0xf0) == 0xe0 ? 3
                             : (b & 0xf8) == 0xf0 ? 4
                                                  : 1;
    // If the last lead byte needs more bytes than follow it, the cut falls before it: "a" followed
    // by E3 80 needs 3 bytes but has 2, so 1 is returned.
    return need > back ? s.size() - back : s.size();
  }
  // An empty s, or four continuation bytes at the end, leaves the length unchanged.
  return s.size();
}

void append_utf8(std::string& out, char32_t c) {
  // The length is chosen by the limits 0x80, 0x800 and 0x10000 that decode_utf8 uses as minimums.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace morvika::base

namespace morvika::base {

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decode_utf8(s.substr(i));
    // Undecodable bytes are copied one at a time, so they are kept and the walk stays in step.
    if (c == kInvalidRune) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    append_utf8(out, simple_lower(c));
    i += n;
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; every other byte, UTF-8 included, must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace morvika::base
