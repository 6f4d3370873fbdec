// Error texts in the person's language. Errors carry their text as the log writes it (in
// Korean); the console shows English readers the same error from the English catalogue.
#pragma once

#include <string>
#include <string_view>

#include "ui/lang.hpp"

namespace morvika::ui {

// text (an error's text, a chain of "context: cause") in lang: itself for "ko"; for any
// other language each known phrase in its English form. Names, paths, numbers and what the
// system said stay as they are.
std::string ErrorText(const Lang& lang, std::string_view text);

}  // namespace morvika::ui
