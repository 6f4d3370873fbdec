// JSON reading by the program's shared decoding rules, and the JSON writer of its state
// files. simdjson stays behind this header.
//
// Decoding rules (decode_object): object keys match field names without regard to ASCII
// letter case; when a key occurs more than once the last one in document order wins; keys
// without a field are ignored; a value of the wrong JSON type is an error; null leaves the
// field (or a whole record) empty.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace morvika::base::json {

// A view of one value inside a parsed document. Valid only during the callback that
// receives it.
class Value {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }

  // Each fails with a decoder message when the value has another type. null is refused
  // here; decode_object handles null before calling a setter.
  Result<std::string> string() const;
  Result<std::int64_t> int64() const;  // integral numbers in range only
  Result<bool> boolean() const;
  // Array of strings.
  Result<std::vector<std::string>> strings() const;
  // Object members in document order (key as written, unescaped).
  Result<void> members(
      const std::function<Result<void>(std::string_view key, const Value&)>& each) const;
  // Array elements in order.
  Result<void> elements(const std::function<Result<void>(const Value&)>& each) const;

  explicit Value(const void* element) : element_(element) {}

 private:
  const void* element_;  // simdjson::dom::element
};

using Setter = std::function<Result<void>(const Value&)>;

struct Field {
  std::string_view key;
  Setter set;
};

// Setters for plain fields.
Setter into(std::string& out);
Setter into(std::int64_t& out);
Setter into(bool& out);
Setter into(std::vector<std::string>& out);

// Decodes an object value into fields by the rules above. A null value leaves every field
// as it is; any other non-object is an error.
Result<void> decode_object(const Value& v, std::initializer_list<Field> fields);

enum class Trailing {
  ignore,  // only the first JSON value is examined (a streaming decoder)
  reject,  // anything but white space after the value is an error
};

// Parses the first JSON value of bytes and hands it to use. Errors carry the decoder's
// message, without a sentinel.
Result<void> parse(std::string_view bytes, Trailing trailing,
                   const std::function<Result<void>(const Value&)>& use);

// The bytes with what the parser cannot hold but a JSON document may carry made harmless:
// each byte of an invalid UTF-8 sequence becomes U+FFFD (as a decoder reading the strings
// would give it), and a number too large for 64 bits or a double becomes 1e308 (-1e308),
// still a number that no integer field takes. nullopt when nothing needed changing.
std::optional<std::string> tolerant(std::string_view bytes);

// parse + decode_object.
Result<void> decode(std::string_view bytes, Trailing trailing, std::initializer_list<Field> fields);

// ---------------------------------------------------------------------------
// Writer

// An output value; objects keep their keys in the order given.
struct Out {
  using Object = std::vector<std::pair<std::string, Out>>;
  using Array = std::vector<Out>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> v;

  Out() : v(nullptr) {}
  Out(bool b) : v(b) {}
  Out(int i) : v(static_cast<std::int64_t>(i)) {}
  Out(std::int64_t i) : v(i) {}
  Out(std::string s) : v(std::move(s)) {}
  Out(std::string_view s) : v(std::string(s)) {}
  Out(const char* s) : v(std::string(s)) {}
  Out(Array a) : v(std::move(a)) {}
  Out(Object o) : v(std::move(o)) {}
};

// Encodes v with two spaces of indentation per level, one member per line, "<", ">", "&",
// U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 as U+FFFD,
// and one line feed after the last closing bracket.
std::string encode_indent(const Out& v);

// One JSON string literal by the same rules.
std::string encode_string(std::string_view s);

}  // namespace morvika::base::json
