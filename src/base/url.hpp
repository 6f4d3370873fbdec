// URL parsing and reference resolution (RFC 3986), with one set of acceptance rules and
// error texts, so addresses behave the same wherever they are checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::base {

// A parsed URL: absolute ("https://host/p") or a relative reference ("x.zip", "/p",
// "//host/p"). Components are kept as written (escapes included), except the scheme.
struct URL {
  std::string scheme;          // lower case; empty for a relative reference
  bool has_authority = false;  // "//" followed
  bool has_user = false;       // any user information, even an empty one
  std::string userinfo;        // as written, without the "@"
  std::string host;            // authority without user information, as written (with port)
  std::string hostname;        // host without port and without IPv6 brackets
  std::string port;            // digits after the last ':' of the authority, or empty
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The address again; bytes that may not stand in a path or fragment (space, non-ASCII,
  // "<>\"\\^`{|}") are percent-escaped there.
  std::string text() const;
};

// Fails with `parse "<text>": <reason>` (control characters, bad escapes, a port that is
// not all digits, a bad character in the host, a colon in a scheme-less first segment).
Result<URL> parse_url(std::string_view text);

// RFC 3986 section 5.2.2: ref resolved against base, with dot segments removed.
URL resolve_reference(const URL& base, const URL& ref);

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path);

}  // namespace morvika::base
