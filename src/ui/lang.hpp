// Language choice and the message catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "sys/env.hpp"
#include "sys/process.hpp"

namespace morvika::ui {

// "ko" or "en"; only the exact text "ko" selects Korean.
using Lang = std::string;

Lang DetectLang(std::string_view goos, const sys::Getenv& getenv);

using Arg = std::variant<std::int64_t, std::string>;

// The catalogue text of key in lang, formatted printf-style ("%d", "%s") when args are
// given. An unknown key is returned as it is.
std::string Tv(const Lang& lang, std::string_view key, const std::vector<Arg>& args);

template <class... A>
std::string T(const Lang& lang, std::string_view key, A&&... args) {
  std::vector<Arg> v;
  (v.push_back([](auto&& a) -> Arg {
    using X = std::decay_t<decltype(a)>;
    if constexpr (std::is_integral_v<X>) {
      return static_cast<std::int64_t>(a);
    } else {
      return std::string(a);
    }
  }(args)),
   ...);
  return Tv(lang, key, v);
}

// ---------------------------------------------------------------------------
// Building blocks, open to tests.

// Runs a program and waits for it, capturing its standard output.
using Runner = std::function<Result<sys::ProcessResult>(const std::string& program,
                                                        const std::vector<std::string>& args)>;
// sys::run_process with only standard output captured.
Runner stdoutRunner();

// What DetectLang asks the system: the runner for "/usr/bin/defaults" on macOS and the
// Windows interface-language test.
// Whether the user's Windows interface language is Korean (false on other systems).
bool windowsKorean();

struct LangProbes {
  Runner run = stdoutRunner();
  std::function<bool()> windowsKorean = ::morvika::ui::windowsKorean;
};

Lang DetectLang(std::string_view goos, const sys::Getenv& getenv, const LangProbes& probes);

// "ko" when text, lowered, starts with "ko"; otherwise "en".
Lang langOf(std::string_view text);
// The first of the user's preferred languages on macOS; empty when the system gives none.
std::string macFirstLang(const Runner& run);
// The first element of the property-list array that "defaults read" prints.
std::string firstAppleLang(std::string_view output);

struct CatalogueEntry {
  std::string key;
  std::string ko;
  std::string en;
};
// Every entry, in a fixed order.
const std::vector<CatalogueEntry>& catalogue();

// The Korean object particle ("을" or "를") that reads right after name: by the last
// syllable's final consonant when it is Hangul; by how a Latin word or digit is read
// aloud otherwise (a final "a", "i", "o", "u", "r", "w" or "y", or the digits 2, 4, 5 and 9, take
// "를").
std::string_view objectParticle(std::string_view name);

// Go-style printf of the verbs %d, %s, %v and %%; mismatches print as %!d(string=x),
// missing arguments as %!d(MISSING) and extra ones as %!(EXTRA int=1).
std::string printfText(std::string_view format, const std::vector<Arg>& args);

}  // namespace morvika::ui
