// Quoting for messages: a double-quoted string with special characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace morvika::base {

// Quotes s: \a \b \f \n \r \t \v \\ \" escapes, other
// characters that are not printable (controls, spaces other than U+0020, format,
// private-use and unassigned code points) as \x.., \u.... or \U........, invalid UTF-8
// bytes as \x..; printable characters, Korean text included, stay as they are.
std::string quote(std::string_view s);

}  // namespace morvika::base
