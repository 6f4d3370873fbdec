// Language choice and the message catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/env.hpp"

namespace morvika::ui {

// "ko" or "en"; only the exact text "ko" selects Korean.
using Lang = std::string;

Lang DetectLang(std::string_view goos, const base::Getenv& getenv);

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

}  // namespace morvika::ui
