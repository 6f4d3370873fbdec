/*
 * Parses URL text into the URL struct, writes it back as text, and resolves relative references
 * against a base. parse_url first refuses control bytes, then takes off the fragment, the scheme,
 * the query and, after "//", the authority, which parse_authority splits into user information,
 * host and port; the path is what remains. Components keep their escapes as written, and
 * bad_escape only checks that each "%" is well formed. URL::text joins the parts again, and
 * resolve_reference builds a target URL from two parsed ones, passing each path it takes from the
 * reference through remove_dot_segments.
 */
#include "base/url.hpp"

#include <fmt/format.h>

#include "base/quote.hpp"

namespace morvika::base {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every parse error quotes the whole input, not just the bad part, and appends the reason.
Error parse_error(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parse {}: {}", quote(text), reason));
}

// The first bad "%" escape of s, or empty when every "%" starts two hex digits.
std::optional<std::string> bad_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape too close to the end is bad too; the text returned is the bytes that exist, so
    // "a%4" gives "%4".
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      return std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return std::nullopt;
}

// ":" followed by digits, or nothing at all.
bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool host_char_ok(char c) {
  // Bytes of 0x80 and above pass unchecked, so UTF-8 host names are accepted.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

bool userinfo_char_ok(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    case '@':
      return true;
    default:
      return false;
  }
}

Result<void> parse_authority(std::string_view text, std::string_view authority, URL& u) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    for (char c : user) {
      if (!userinfo_char_ok(c)) return fail(parse_error(text, "net/url: invalid userinfo"));
    }
    if (auto bad = bad_escape(user)) {
      return fail(parse_error(text, fmt::format("invalid URL escape {}", quote(*bad))));
    }
    u.has_user = true;
    u.userinfo = std::string(user);
    host = authority.substr(at + 1);
  }

  std::string_view name = host;
  std::string_view colon_port;
  // A bracketed host takes its port from after the last "]" and its hostname from between the
  // brackets: "[::1]:8443" gives hostname "::1" and port "8443".
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      return fail(parse_error(text, "missing ']' in host"));
    }
    colon_port = host.substr(close + 1);
    if (!valid_optional_port(colon_port)) {
      return fail(parse_error(text, fmt::format("invalid port {} after host", quote(colon_port))));
    }
    name = host.substr(1, close - 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    colon_port = host.substr(c);
    if (!valid_optional_port(colon_port)) {
      return fail(parse_error(text, fmt::format("invalid port {} after host", quote(colon_port))));
    }
    name = host.substr(0, c);
  }
  // The check runs over the whole host, port included, so ":" and the port digits must pass
  // host_char_ok as well.
  for (char c : host) {
    if (!host_char_ok(c)) {
      return fail(parse_error(
          text, fmt::format("invalid character {} in host name", quote(std::string(1, c)))));
    }
  }
  if (auto bad = bad_escape(host)) {
    return fail(parse_error(text, fmt::format("invalid URL escape {}", quote(*bad))));
  }
  u.host = std::string(host);
  u.hostname = std::string(name);
  // The port drops its leading ":"; a bare ":" leaves it empty.
  u.port = colon_port.empty() ? "" : std::string(colon_port.substr(1));
  return {};
}

bool path_char_plain(unsigned char c) {
  // Space, control bytes, DEL and every non-ASCII byte are escaped, so a three-byte UTF-8
  // character becomes three %XX groups.
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

// "%" counts as plain, so escapes already in the text are not escaped a second time.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (path_char_plain(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
}

}  // namespace

Result<URL> parse_url(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return fail(parse_error(text, "net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment is split off first, so a "?" or ":" inside it never reaches the scheme or query
  // steps.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view frag = rest.substr(hash + 1);
    if (auto bad = bad_escape(frag)) {
      return fail(parse_error(text, fmt::format("invalid URL escape {}", quote(*bad))));
    }
    u.fragment = std::string(frag);
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Any other character before a ":" means there is no scheme; the loop stops with rest
    // untouched, so "1a:b" goes on to the colon check below.
    const char c = rest[i];
    if (is_alpha(c)) continue;
    if ((is_digit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return fail(parse_error(text, "missing protocol scheme"));
      u.scheme.reserve(i);
      for (char s : rest.substr(0, i)) {
        // Only ASCII letters are folded; this stores "HTTPS" as "https".
        u.scheme.push_back(static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  // The query is taken before the authority, so a "?" right after the host ends the authority.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (u.scheme.empty() && !rest.starts_with("/")) {
    // "a:b" without a scheme would read as one; refuse it like a malformed scheme.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail(parse_error(text, "first path segment in URL cannot contain colon"));
    }
  }

  // Without a scheme, "///x" is a path, not an empty authority.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    u.has_authority = true;
    MORVIKA_TRY(parse_authority(text, authority, u));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  if (auto bad = bad_escape(rest)) {
    return fail(parse_error(text, fmt::format("invalid URL escape {}", quote(*bad))));
  }
  u.path = std::string(rest);
  return u;
}

// Path and fragment pass through append_escaped; scheme, user information, host and query go out
// as stored.
std::string URL::text() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (has_authority) {
    out += "//";
    if (has_user) {
      out += userinfo;
      out += '@';
    }
    out += host;
  }
  append_escaped(out, path);
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    append_escaped(out, *fragment);
  }
  return out;
}

// Each step removes a leading "../" or "./", folds "/./" or a final "/." into "/", or for "/../"
// or a final "/.." drops the last segment already written; any other segment moves to out whole,
// with its leading "/".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      if (in == "/..") {
        in = "/";
      } else {
        in.remove_prefix(3);
      }
      const auto last = out.rfind('/');
      // With no "/" left in out the output is cleared, so extra ".." stop at the root:
      // "/b/c/../../../g" gives "/g".
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment starts with its own "/" and runs up to the next one.
      std::size_t end = in.find('/', in[0] == '/' ? 1 : 0);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// The cases are tried in order: a reference with a scheme is taken whole; one with an authority
// keeps its own authority and query; an empty path keeps the base path and, unless the reference
// has one, the base query; any other path is absolute or merged onto the base directory.
URL resolve_reference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
    return t;
  }
  if (ref.has_authority) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
  } else {
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path.starts_with("/")) {
        t.path = remove_dot_segments(ref.path);
      } else if (base.has_authority && base.path.empty()) {
        t.path = remove_dot_segments("/" + ref.path);
      } else {
        // Everything after the base's last "/" is replaced: "g" on "/b/c/d;p" gives "/b/c/g"; with
        // no "/" the reference path is used alone.
        const auto slash = base.path.rfind('/');
        const std::string merged =
            (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) +
            ref.path;
        t.path = remove_dot_segments(merged);
      }
      t.query = ref.query;
    }
    t.has_authority = base.has_authority;
    t.has_user = base.has_user;
    t.userinfo = base.userinfo;
    t.host = base.host;
    t.hostname = base.hostname;
    t.port = base.port;
  }
  t.scheme = base.scheme;
  // The fragment always comes from the reference, so "#s" keeps the base path and query but
  // carries its own fragment.
  t.fragment = ref.fragment;
  return t;
}

}  // namespace morvika::base
