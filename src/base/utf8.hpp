// Small UTF-8 helpers shared by the quoting, the JSON writer and the XML/UTF-16 renderers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace morvika::base {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the first code point of s. Returns {code point, bytes used}; an invalid or
// truncated sequence (overlong forms and surrogates included) gives {kInvalidRune, 1}.
// An empty s gives {kInvalidRune, 0}.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s);

// Appends the UTF-8 form of c.
void append_utf8(std::string& out, char32_t c);

// The length of s without a multi-byte sequence at its end that more bytes would complete:
// where a text arrives in pieces, the rest waits for the next piece instead of being shown
// as a broken character.
std::size_t utf8_complete(std::string_view s);

}  // namespace morvika::base

namespace morvika::base {

// Lower case: every code point by its simple lower-case
// mapping, in every script. Invalid bytes are kept as they are.
std::string to_lower(std::string_view s);

// Equal but for the letter case of ASCII letters.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace morvika::base
