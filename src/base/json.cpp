/*
 * Decodes JSON through simdjson into caller variables and encodes Out trees as indented JSON.
 * parse cuts the first value from the input, checks the trailing text when asked, and parses that
 * slice with a thread-local parser. If the parse fails, it retries once on a mended copy where
 * invalid UTF-8 becomes U+FFFD and out-of-range numbers become ±1e308. Value wraps a parsed
 * element by pointer and is valid only inside the callback that receives it. decode_object and the
 * into() setters apply it field by field, and put and put_string write the output with escapes for
 * HTML-sensitive characters.
 */
#include "base/json.hpp"

#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace morvika::base::json {

namespace dom = simdjson::dom;

namespace {

// Value keeps an opaque pointer to a dom::element, and this recovers the element, which must
// outlive the Value.
const dom::element& el(const void* p) {
  return *static_cast<const dom::element*>(p);
}

// Names the JSON kind for error messages, and all three numeric element types read "number".
std::string_view type_name(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// Messages take the form "json: cannot unmarshal <kind> into value of type <want>".
Error type_error(const dom::element& e, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into value of type {}", type_name(e.type()), want));
}

// Finds where the first JSON value of s ends (after leading white space), without
// validating it; simdjson validates the slice afterwards. Returns s.size() when the value
// runs to the end or is malformed in a way the parser will report.
std::size_t first_value_end(std::string_view s) {
  std::size_t i = 0;
  // Only the four JSON white-space characters count.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && ws(s[i]))
    ++i;
  // For empty or all-white-space input, the parser gets everything and reports the problem itself.
  if (i == s.size()) return s.size();
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter without being paired, and simdjson rejects a mismatch
    // later. For {"a":[1]} x the depth goes 1, 2, 1, 0, and the end falls just after the }.
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        // An escape skips the next character, so \" does not close the string.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Depth returns to zero at the close of the outermost container, which ends the value.
        if (--depth == 0) return i + 1;
      }
    }
    // An unclosed container runs to the end, leaving the parser to report it.
    return s.size();
  }
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  // Scalars: up to the next delimiter.
  while (i < s.size() && !ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != '{' &&
         s[i] != '[' && s[i] != '"')
    ++i;
  // For "null   xx" the scan stops at the first space, so the value is null and the rest is
  // trailing text.
  return i;
}

// These are the characters a number token may contain, and tolerant takes the longest run of them.
bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether the parser can hold the number token t: integers within 64 bits (signed or
// unsigned), other numbers short of overflowing a double.
bool number_fits(std::string_view t) {
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (t.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i;
    // Any result other than out-of-range counts as fitting, including malformed text, which the
    // parser rejects on its own.
    if (std::from_chars(first, last, i).ec != std::errc::result_out_of_range) return true;
    std::uint64_t u;
    // A positive integer above int64 may still fit uint64, but 18446744073709551616 does not.
    return t.front() != '-' && std::from_chars(first, last, u).ec == std::errc();
  }
#if defined(__cpp_lib_to_chars)
  double d;
  const auto r = std::from_chars(first, last, d);
  if (r.ec != std::errc::result_out_of_range) return true;
#else
  // A C++ library without floating-point from_chars (libc++ before 20, the macOS builds):
  // strtod, in the "C" locale the program never leaves, says the same.
  const std::string text(t);
  errno = 0;
  (void)std::strtod(text.c_str(), nullptr);
  if (errno != ERANGE) return true;
#endif
  // Out of range both ways; only an exponent pushing upwards overflows.
  const std::size_t e = t.find_first_of("eE");
  // Out of range with a negative exponent is an underflow toward zero, which still fits. So 1e-400
  // fits, while 1e400 does not and gets replaced.
  return e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
}

}  // namespace

// Returns a copy of bytes where each invalid UTF-8 byte becomes U+FFFD and each number the parser
// cannot hold becomes 1e308 or -1e308. It returns nullopt when nothing changed, and it tracks
// strings so that digits inside them are left alone.
std::optional<std::string> tolerant(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 16);
  bool changed = false;
  bool in_string = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    // Non-ASCII bytes are handled alike inside and outside strings. A bad byte is replaced on its
    // own, and decoding resumes at the next byte.
    if (static_cast<unsigned char>(c) >= 0x80) {
      const auto [rune, n] = decode_utf8(bytes.substr(i));
      if (rune == kInvalidRune) {
        out += "\xEF\xBF\xBD";
        changed = true;
        ++i;
      } else {
        out.append(bytes.substr(i, n));
        i += n;
      }
      continue;
    }
    if (in_string) {
      out.push_back(c);
      // The byte after a backslash is copied with it, so an escaped quote does not end the string.
      // A non-ASCII byte there is left for the UTF-8 check.
      if (c == '\\' && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0x80) {
        out.push_back(bytes[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < bytes.size() && number_char(bytes[end]))
        ++end;
      const std::string_view t = bytes.substr(i, end - i);
      if (number_fits(t)) {
        out.append(t);
      } else {
        // The sign comes from the first character, and 1e308 stays within a double.
        out += c == '-' ? "-1e308" : "1e308";
        changed = true;
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  // nullopt tells parse that mending cannot help, so the first error is reported.
  if (!changed) return std::nullopt;
  return out;
}

// All three numeric element types report Kind::number.
Value::Kind Value::kind() const {
  switch (el(element_).type()) {
    case dom::element_type::NULL_VALUE:
      return Kind::null;
    case dom::element_type::BOOL:
      return Kind::boolean;
    case dom::element_type::STRING:
      return Kind::string;
    case dom::element_type::ARRAY:
      return Kind::array;
    case dom::element_type::OBJECT:
      return Kind::object;
    default:
      return Kind::number;
  }
}

Result<std::string> Value::string() const {
  std::string_view s;
  if (el(element_).get_string().get(s)) return fail(type_error(el(element_), "string"));
  return std::string(s);
}

Result<std::int64_t> Value::int64() const {
  const auto& e = el(element_);
  // Only a token that simdjson stored as a signed 64-bit integer is accepted.
  if (e.type() == dom::element_type::INT64) return int64_t(e.get_int64().value_unsafe());
  // Integers above int64, fractions and exponent forms fail with the number's text in the message.
  if (e.type() == dom::element_type::UINT64 || e.type() == dom::element_type::DOUBLE) {
    return fail(Error(fmt::format("json: cannot unmarshal number {} into value of type int64",
                                  simdjson::minify(e))));
  }
  return fail(type_error(e, "int64"));
}

Result<bool> Value::boolean() const {
  bool b;
  if (el(element_).get_bool().get(b)) return fail(type_error(el(element_), "bool"));
  return b;
}

Result<std::vector<std::string>> Value::strings() const {
  std::vector<std::string> out;
  MORVIKA_TRY(elements([&](const Value& item) -> Result<void> {
    // A null item becomes an empty string, not an error.
    if (item.is_null()) {
      out.emplace_back();
      return {};
    }
    out.push_back(MORVIKA_TRY(item.string()));
    return {};
  }));
  return out;
}

Result<void> Value::members(
    const std::function<Result<void>(std::string_view key, const Value&)>& each) const {
  dom::object obj;
  if (el(element_).get_object().get(obj)) return fail(type_error(el(element_), "object"));
  for (auto field : obj) {
    // The element is copied to a local so the pointer inside the Value stays valid during the
    // callback.
    const dom::element v = field.value;
    MORVIKA_TRY(each(field.key, Value(&v)));
  }
  return {};
}

Result<void> Value::elements(const std::function<Result<void>(const Value&)>& each) const {
  dom::array arr;
  if (el(element_).get_array().get(arr)) return fail(type_error(el(element_), "array"));
  // The loop variable is a copy of the element, which the Value points to only for this callback.
  for (dom::element v : arr) {
    MORVIKA_TRY(each(Value(&v)));
  }
  return {};
}

Setter into(std::string& out) {
  // The setter holds a reference to out, so out must outlive the decode that uses it. On a type
  // error the early return leaves out unchanged.
  return [&out](const Value& v) -> Result<void> {
    out = MORVIKA_TRY(v.string());
    return {};
  };
}

Setter into(std::int64_t& out) {
  return [&out](const Value& v) -> Result<void> {
    out = MORVIKA_TRY(v.int64());
    return {};
  };
}

Setter into(bool& out) {
  return [&out](const Value& v) -> Result<void> {
    out = MORVIKA_TRY(v.boolean());
    return {};
  };
}

Setter into(std::vector<std::string>& out) {
  return [&out](const Value& v) -> Result<void> {
    out = MORVIKA_TRY(v.strings());
    return {};
  };
}

Result<void> decode_object(const Value& v, std::initializer_list<Field> fields) {
  // A null document sets nothing and succeeds.
  if (v.is_null()) return {};
  return v.members([&](std::string_view key, const Value& member) -> Result<void> {
    // Exact matches are preferred over letter-case variants.
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    // Each member is matched on its own, so when several keys fold to one field, the last in the
    // document sets it.
    if (!match) {
      for (const Field& f : fields) {
        if (ascii_iequal(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown keys are skipped, and a null member leaves its target unchanged.
    if (!match || member.is_null()) return {};
    return match->set(member);
  });
}

Result<void> parse(std::string_view bytes, Trailing trailing,
                   const std::function<Result<void>(const Value&)>& use) {
  // The end of the value is found before parsing, so trailing text is either checked here or never
  // seen by the parser.
  const std::size_t end = first_value_end(bytes);
  if (trailing == Trailing::reject) {
    for (std::size_t i = end; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return fail(Error("json: invalid character after top-level value"));
    }
  }
  // One parser per thread reuses its buffers. root points into the parser and stays valid only
  // until the next parse on this thread, so use runs before returning.
  thread_local dom::parser parser;
  dom::element root;
  // Only the first end bytes, the slice holding the value, are parsed.
  if (auto err = parser.parse(bytes.data(), end).get(root)) {
    // Invalid UTF-8 and numbers beyond the parser's range are not errors of the document.
    const auto mended = tolerant(bytes.substr(0, end));
    // If the mended copy still fails, the message comes from the first error, not the retry.
    if (!mended || parser.parse(*mended).get(root)) {
      return fail(Error(fmt::format("json: {}", simdjson::error_message(err))));
    }
  }
  // root holds the first parse or the mended one, whichever succeeded.
  return use(Value(&root));
}

Result<void> decode(std::string_view bytes, Trailing trailing,
                    std::initializer_list<Field> fields) {
  return parse(bytes, trailing, [&](const Value& v) { return decode_object(v, fields); });
}

// ---------------------------------------------------------------------------

namespace {

void put_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decode_utf8(s.substr(i));
    if (c == kInvalidRune) {
      out += "\\ufffd";
      // Only one byte is dropped, so decoding resumes at the next byte.
      i += 1;
      continue;
    }
    i += n;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    } else if (c == 0x2028 || c == 0x2029) {
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      append_utf8(out, c);
    }
  }
  out.push_back('"');
}

// Writes v with two spaces of indentation per depth level. Empty arrays and objects stay on one
// line as [] and {}.
void put(std::string& out, const Out& v, int depth) {
  auto indent = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_string(out, x);
        } else if constexpr (std::is_same_v<T, Out::Array>) {
          if (x.empty()) {
            out += "[]";
            return;
          }
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            // A comma goes before every element but the first, followed by a newline at the deeper
            // indentation.
            if (i) out.push_back(',');
            indent(depth + 1);
            put(out, x[i], depth + 1);
          }
          // The closing bracket returns to the parent's indentation.
          indent(depth);
          out.push_back(']');
        } else {
          if (x.empty()) {
            out += "{}";
            return;
          }
          out.push_back('{');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            indent(depth + 1);
            put_string(out, x[i].first);
            out += ": ";
            put(out, x[i].second, depth + 1);
          }
          indent(depth);
          out.push_back('}');
        }
      },
      v.v);
}

}  // namespace

std::string encode_indent(const Out& v) {
  std::string out;
  put(out, v, 0);
  // A final newline ends the document.
  out.push_back('\n');
  return out;
}

std::string encode_string(std::string_view s) {
  std::string out;
  put_string(out, s);
  return out;
}

}  // namespace morvika::base::json
