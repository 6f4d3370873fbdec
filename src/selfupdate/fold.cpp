// Comparison without regard to case, by the generated simple case folding.
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "selfupdate/selfupdate.hpp"

namespace morvika::selfupdate {

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto [ca, na] = base::decode_utf8(a);
    const auto [cb, nb] = base::decode_utf8(b);
    if (ca == base::kInvalidRune || cb == base::kInvalidRune) {
      if (ca != cb || a[0] != b[0]) return false;
    } else if (base::simple_fold(ca) != base::simple_fold(cb)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

}  // namespace morvika::selfupdate
