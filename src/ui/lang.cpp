/*
 * Picks the user's language, looks up catalogue texts, formats them with Go-style printf verbs and
 * chooses the Korean object particle for a name. DetectLang takes the first answer from an exact
 * override variable, then from the system (the macOS preferred-language list or the Windows
 * interface test), then from the locale variables, falling back to English; LangProbes carries the
 * system questions so they can be replaced.
 */
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "ui/lang.hpp"
#include "ui/text.hpp"

namespace morvika::ui {

Runner stdoutRunner() {
  return [](const std::string& program, const std::vector<std::string>& args) {
    return sys::run_process(program, args, sys::Capture::stdout_only);
  };
}

bool windowsKorean() {
  return platform::windows_korean();
}

Lang DetectLang(std::string_view goos, const sys::Getenv& getenv) {
  return DetectLang(goos, getenv, LangProbes{});
}

// On Windows the probe alone decides; on macOS an empty answer falls through to the locale
// variables.
Lang DetectLang(std::string_view goos, const sys::Getenv& getenv, const LangProbes& probes) {
  // Only the exact "ko" or "en" counts; "KO" or " ko" are ignored.
  if (const std::string forced = getenv("MORVIKA_UPDATER_LANG"); forced == "ko" || forced == "en") {
    return forced;
  }
  if (goos == "darwin") {
    if (const std::string first = macFirstLang(probes.run); !first.empty()) return langOf(first);
  } else if (goos == "windows") {
    return probes.windowsKorean() ? "ko" : "en";
  }
  // The first non-empty one wins, so LC_ALL=C gives English even beside LC_MESSAGES=ko_KR.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const std::string v = getenv(name); !v.empty()) return langOf(v);
  }
  return "en";
}

Lang langOf(std::string_view text) {
  return base::to_lower(text).starts_with("ko") ? "ko" : "en";
}

std::string macFirstLang(const Runner& run) {
  auto r = run("/usr/bin/defaults", {"read", "-g", "AppleLanguages"});
  if (!r || !r->ok()) return "";
  return firstAppleLang(r->output);
}

// For the list "(\"ko-KR\", \"en-US\")" the steps drop the "(", cut at the first comma or newline
// and strip the quotes, giving "ko-KR"; "()" gives ")".
std::string firstAppleLang(std::string_view output) {
  std::string_view s = base::trim_space(output);
  if (s.starts_with('(')) s.remove_prefix(1);
  s = base::trim_space(s);
  s = s.substr(0, s.find(','));
  s = s.substr(0, s.find('\n'));
  s = base::trim_space(s);
  return std::string(trimAny(s, "\""));
}

namespace {

std::string argText(const Arg& a) {
  if (const auto* i = std::get_if<std::int64_t>(&a)) return fmt::format("{}", *i);
  return std::get<std::string>(a);
}

std::string argType(const Arg& a) {
  return std::holds_alternative<std::int64_t>(a) ? "int" : "string";
}

// A character of format at i, decoded as one code point (verbs may be any character).
std::string_view runeAt(std::string_view format, std::size_t i) {
  const auto [c, n] = base::decode_utf8(format.substr(i));
  (void)c;
  return format.substr(i, n);
}

}  // namespace

// Copies bytes until "%", then reads the verb as one whole UTF-8 character; "%%" takes no
// argument, and each other verb takes the next one.
std::string printfText(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const std::string_view verb = runeAt(format, i + 1);
    i += 1 + verb.size();
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Arg& a = args[next++];
    const bool isInt = std::holds_alternative<std::int64_t>(a);
    // %v takes either type, %d only integers and %s only strings; other pairings and other verbs
    // print like "%!s(int=5)".
    if (verb == "v" || (verb == "d" && isInt) || (verb == "s" && !isInt)) {
      out += argText(a);
    } else {
      out += fmt::format("%!{}({}={})", verb, argType(a), argText(a));
    }
  }
  // Unused arguments are listed after the text: "100%%" with 1 gives "100%%!(EXTRA int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += argType(args[k]) + "=" + argText(args[k]);
    }
    out += ')';
  }
  return out;
}

std::string_view objectParticle(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
    name.remove_suffix(1);
  if (name.empty()) return "를";
  std::size_t start = name.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80)
    --start;
  const char32_t last = base::decode_utf8(name.substr(start)).first;
  // Hangul syllables come in runs of 28 final-consonant forms from U+AC00, so remainder 0 means no
  // final consonant: U+AC00 takes "를" and U+AC01 takes "을".
  if (last >= 0xAC00 && last <= 0xD7A3) return (last - 0xAC00) % 28 == 0 ? "를" : "을";
  if (last < 0x80) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(last)));
    if (std::string_view("aiouryw2459").find(c) != std::string_view::npos) return "를";
  }
  return "을";
}

std::string Tv(const Lang& lang, std::string_view key, const std::vector<Arg>& args) {
  // Built once from catalogue() and holding pointers into it; std::less<> allows lookup by
  // string_view, and a repeated key keeps its first entry.
  static const std::map<std::string, const CatalogueEntry*, std::less<>> index = [] {
    std::map<std::string, const CatalogueEntry*, std::less<>> m;
    for (const CatalogueEntry& e : catalogue())
      m.emplace(e.key, &e);
    return m;
  }();
  const auto it = index.find(key);
  if (it == index.end()) return std::string(key);
  const std::string& text = lang == "ko" ? it->second->ko : it->second->en;
  if (args.empty()) return text;
  return printfText(text, args);
}

}  // namespace morvika::ui
