/*
 * Unit tests for the base helpers: error wrapping and classification, string quoting, JSON
 * decoding and indented encoding, per-platform path cleaning and absoluteness, UTF-8 prefix
 * trimming, simple Unicode case folding, timestamp formatting and parsing, and SHA-256 digests.
 * Each test builds its inputs inline and compares them against fixed expected text or values, so
 * the expectations record the exact formats the helpers must keep. The tests share no state, and
 * the folding test walks all 0x110000 code points.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"
#include "base/timefmt.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace morvika::base {
namespace {

// Wrapping only prefixes text. The inner sentinel and operating-system code are carried through
// every layer, so is() and is_permission() still classify the outermost error.
TEST(Error, WrappingKeepsSentinelAndCode) {
  Error os = Error::os(std::make_error_code(std::errc::permission_denied), "open /x");
  // wrap adds "prefix: " in front, and the permission code from the os error still classifies the
  // result.
  Error w = wrap("백업 a.txt", os);
  EXPECT_TRUE(is_permission(w));
  EXPECT_EQ(w.text(), "백업 a.txt: open /x: permission denied");
  // wrapw sets the write sentinel and keeps the inner code, so the result answers both is(write)
  // and is_permission.
  Error v = wrapw(Sentinel::write, w);
  EXPECT_TRUE(is(v, Sentinel::write));
  EXPECT_TRUE(is_permission(v));
  EXPECT_EQ(v.text(), "write: 백업 a.txt: open /x: permission denied");
  // A plain wrap over a sentinel error keeps that sentinel, and is() matches only that one
  // sentinel.
  Error outer = wrap("manifest.json", v);
  EXPECT_TRUE(is(outer, Sentinel::write));
  EXPECT_FALSE(is(outer, Sentinel::verify));
  // A bare sentinel error's text is the sentinel text alone, with no colon.
  EXPECT_EQ(Error::of(Sentinel::no_backup).text(), "되돌릴 백업이 없습니다");
}

TEST(Quote, GoStyle) {
  const std::pair<std::string, std::string> cases[] = {
      {"foo", "\"foo\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01", "\"\\n\\t\\x01\""},
      {"한글", "\"한글\""},
      {std::string("\xff"), "\"\\xff\""},
      {"\u2028", "\"\\u2028\""},
      // Spaces other than U+0020, format, private-use and unassigned code points.
      {"a\u00a0b\u3000c\u2000\u200a", "\"a\\u00a0b\\u3000c\\u2000\\u200a\""},
      {"\u00ad\u061c\ue000\U000f0000\u0378", "\"\\u00ad\\u061c\\ue000\\U000f0000\\u0378\""},
      {"é\u0301€😀", "\"é\u0301€😀\""},  // letters, marks and symbols stay
  };
  // The input is streamed into the failure message, so a mismatch names its case.
  for (const auto& [in, want] : cases)
    EXPECT_EQ(quote(in), want) << in;
}

// Keys match exactly first and then with ASCII case ignored. Unknown keys and nested values are
// skipped, a null member leaves its target alone, and text after the value is allowed under
// Trailing::ignore.
TEST(Json, DecodingRules) {
  std::string name;
  std::int64_t size = 0;
  std::vector<std::string> notes;
  // Both "NAME" and "name" reach the name field, "NAME" through the case-insensitive pass. Each
  // member is applied in document order, so the later one, "name", leaves "b". "Size" reaches size
  // only through the case-insensitive pass.
  auto r = json::decode(
      R"({"NAME":"a","name":"b","extra":{"x":[1]},"Size":7,"notes":null}   xx)",
      json::Trailing::ignore,
      {{"name", json::into(name)}, {"size", json::into(size)}, {"notes", json::into(notes)}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(name, "b");
  EXPECT_EQ(size, 7);
  // notes was null, so its setter never ran and the vector stays empty.
  EXPECT_TRUE(notes.empty());

  // A quoted number, a fraction, an exponent form and a top-level array each fail. An int64 target
  // takes only an integer token, and decode needs an object.
  for (const char* bad : {R"({"size":"7"})", R"({"size":1.5})", R"({"size":1e3})", R"([1])"}) {
    std::int64_t s = 0;
    EXPECT_FALSE(json::decode(bad, json::Trailing::ignore, {{"size", json::into(s)}})) << bad;
  }
  std::int64_t s = 3;
  // A top-level null succeeds without touching any target, so s keeps 3.
  EXPECT_TRUE(json::decode("null", json::Trailing::reject, {{"size", json::into(s)}}));
  EXPECT_EQ(s, 3);
  // Under Trailing::reject, any non-white-space text after the value fails.
  EXPECT_FALSE(json::decode("{} x", json::Trailing::reject, {{"size", json::into(s)}}));
  // An unclosed object fails even when trailing text is ignored.
  EXPECT_FALSE(json::decode("{\"size\": 1", json::Trailing::ignore, {{"size", json::into(s)}}));
}

TEST(Json, WriterMatchesStateFileLayout) {
  json::Out doc(json::Out::Object{
      {"schema", 1}, {"dirs", json::Out::Array{"/a&b<c>", std::string("x\xffy")}}, {"on", true}});
  EXPECT_EQ(json::encode_indent(doc),
            "{\n  \"schema\": 1,\n  \"dirs\": [\n    \"/a\\u0026b\\u003cc\\u003e\",\n"
            "    \"x\\ufffdy\"\n  ],\n  \"on\": true\n}\n");
}

// Cleaning drops repeated separators, "." parts, resolved ".." parts and a trailing separator.
// Empty input becomes ".", and ".." cannot climb above the root. The Windows form also turns "/"
// into "\" and keeps the \\server\share prefix.
TEST(Path, CleaningByPlatform) {
  EXPECT_EQ(clean_posix("/home//a/./b/../ext/"), "/home/a/ext");
  EXPECT_EQ(clean_posix(""), ".");
  EXPECT_EQ(clean_posix("/.."), "/");
  EXPECT_EQ(clean_windows("C:/Users//kim/../lee/"), "C:\\Users\\lee");
  EXPECT_EQ(clean_windows("\\\\srv\\share\\a\\..\\b"), "\\\\srv\\share\\b");
  // join_for skips empty parts and joins the rest with the named platform's separator.
  EXPECT_EQ(join_for("windows", {"", "AppData", "Local", "Morvika"}), "AppData\\Local\\Morvika");
  EXPECT_EQ(join_for("linux", {"/home/kim", ".local", "share"}), "/home/kim/.local/share");
}

// Absoluteness follows the named platform. On Linux a drive path is relative. On Windows a drive
// letter needs a separator after the colon, and a root-relative "\ext" is not absolute.
TEST(Path, AbsoluteByPlatform) {
  for (auto [goos, path, want] : {std::tuple{"linux", "/home/kim", true},
                                  {"darwin", "ext", false},
                                  {"linux", "./ext", false},
                                  {"linux", "C:\\ext", false},
                                  {"windows", "C:\\ext", true},
                                  {"windows", "c:/ext", true},
                                  {"windows", "\\\\srv\\share", true},
                                  {"windows", "C:ext", false},
                                  {"windows", "\\ext", false},
                                  {"windows", "ext", false}}) {
    EXPECT_EQ(is_absolute_for(goos, path), want) << goos << " " << path;
  }
}

// utf8_complete returns how many leading bytes can be passed on without splitting a character. A
// trailing sequence that is still short is held back, while bytes that can never begin a sequence
// count as complete.
TEST(Utf8, CompletePrefixHoldsBackACutCharacter) {
  // "한" is ED 95 9C, "😀" is F0 9F 98 80.
  const struct {
    std::string_view text;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"a\xED", 1},
      {"a\xED\x95", 1},
      {"a\xED\x95\x9C", 4},
      {"\xF0\x9F\x98", 0},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},
      {"\xC3\xA9", 2},
      {"a\x80\x80\x80\x80", 5},  // stray continuation bytes: nothing to wait for
      {"a\xFF", 2},              // not a lead byte of anything
  };
  // For "a\xED\x95", the lead byte ED needs three bytes but only two are present, so only the
  // one-byte "a" is complete.
  for (const auto& c : cases)
    EXPECT_EQ(utf8_complete(c.text), c.want) << ::testing::PrintToString(std::string(c.text));
}

// Simple case folding: the C and S entries, never the full (F) or Turkic (T) ones.
TEST(Unicode, SimpleFoldingTakesOnlyOneToOneEntries) {
  // Each code point maps to exactly one code point. Where only multi-character or locale-specific
  // entries exist, as for 0x0130 and 0x0149, the code point maps to itself.
  struct Case {
    char32_t from, to;
  };
  const Case cases[] = {
      {U'A', U'a'},       {U'a', U'a'},       {U'@', U'@'},
      {0x00B5, 0x03BC},                      // micro sign, Greek mu
      {0x03A3, 0x03C3},   {0x03C2, 0x03C3},  // capital and final sigma: sigma
      {0x212A, U'k'},                        // Kelvin sign
      {0x017F, U's'},                        // long s
      {0x1E9E, 0x00DF},                      // capital sharp s: sharp s (S), never "ss" (F)
      {0x00DF, 0x00DF},   {0x1F88, 0x1F80},  // S entry of a Greek letter with prosgegrammeni
      {0x0130, 0x0130},                      // dotted capital I: only F and T entries
      {0x0149, 0x0149},                      // n preceded by apostrophe: only an F entry
      {0x13F8, 0x13F0},   {0xAB70, 0x13A0},  // Cherokee folds to the capitals
      {0x10400, 0x10428}, {0x1E921, 0x1E943}, {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    // Values are cast to uint32 so that a failure prints numbers, with the input shown in hex.
    EXPECT_EQ(static_cast<std::uint32_t>(base::simple_fold(c.from)),
              static_cast<std::uint32_t>(c.to))
        << std::hex << static_cast<std::uint32_t>(c.from);
  }
  // A folded letter folds to itself.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Idempotence is checked for every code point up to 0x10FFFF, surrogates included.
    const char32_t f = base::simple_fold(c);
    // ADD_FAILURE does not stop the test, so every offending code point is reported, not only the
    // first.
    if (base::simple_fold(f) != f) ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Time, Stamps) {
  using namespace std::chrono;
  auto t =
      sys_days{year{2026} / 10 / 25} + hours{6} + minutes{26} + seconds{47} + microseconds{123900};
  // utc_millis truncates to milliseconds: 123900 microseconds prints as .123, not .124.
  EXPECT_EQ(utc_millis(t), "2026-10-25T06:26:47.123Z");
  // The parser applies the offset: 15:26:47.5 at +09:00 is nine hours earlier in UTC,
  // 06:26:47.500.
  auto p = parse_rfc3339("2026-10-25T15:26:47.5+09:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(utc_millis(*p), "2026-10-25T06:26:47.500Z");
  // A space in place of the "T" separator is refused, and so is an empty string.
  EXPECT_FALSE(parse_rfc3339("2026-10-25 15:26:47Z"));
  EXPECT_FALSE(parse_rfc3339(""));
}

// Out-of-range years fail to parse instead of yielding a wrapped time. Years inside the range
// round-trip, with the fraction padded to three digits.
TEST(Time, EveryYearParsesOrIsRefused) {
  // The clock holds about 1678 to 2262; years beyond are refused, never wrapped.
  for (const char* s : {"0001-01-01T00:00:00Z", "1012-06-01T00:00:00Z", "2300-01-01T00:00:00Z",
                        "9999-12-31T23:59:59.999999999-23:59"})
    EXPECT_FALSE(parse_rfc3339(s)) << s;
  for (const auto& [s, want] : {std::pair{"1700-01-01T00:00:00Z", "1700-01-01T00:00:00.000Z"},
                                std::pair{"2261-12-31T23:59:59.9Z", "2261-12-31T23:59:59.900Z"}}) {
    const auto t = parse_rfc3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(utc_millis(*t), want);
  }
}

}  // namespace
}  // namespace morvika::base

namespace morvika::base {
namespace {

// Known digests, data given whole and in uneven pieces, and a copy that goes on apart from
// the original.
TEST(Sha256, DigestsPiecesAndCopies) {
  // Each digest is checked twice: over the whole data at once, and fed in uneven pieces that fall
  // across block boundaries at varying offsets.
  const struct {
    std::string data;
    std::string hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.data), c.hex) << c.data.size();
    Sha256 h;
    // The piece length grows as n*3+1 (1, 4, 13, 40, 121, ...), and substr clips the last piece at
    // the end of the data.
    for (std::size_t at = 0, n = 1; at < c.data.size(); at += n, n = n * 3 + 1)
      h.update(std::string_view(c.data).substr(at, n));
    EXPECT_EQ(h.hex(), c.hex) << c.data.size();
  }

  // Copies and moves must carry the running state, and updates made after a copy must reach only
  // the object that received them.
  Sha256 running;
  running.update("ab");
  Sha256 copy = running;
  // copy has seen only "ab", and calling hex() on it leaves running free to continue.
  EXPECT_EQ(copy.hex(), sha256_hex("ab"));
  running.update("c");
  Sha256 moved = std::move(running);
  Sha256 assigned;
  // assigned receives the full "abc" state by copy assignment, so both objects give the digest of
  // "abc".
  assigned = moved;
  EXPECT_EQ(moved.hex(), cases[1].hex);
  EXPECT_EQ(assigned.hex(), cases[1].hex);
  // Assigning a fresh object resets a moved-from digest to the empty-input state.
  running = Sha256();  // a moved-from digest starts again
  EXPECT_EQ(running.hex(), cases[0].hex);
}

}  // namespace
}  // namespace morvika::base
