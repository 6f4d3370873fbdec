#include "extcheck/version.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/json.hpp"
#include "base/path.hpp"
#include "build_settings.hpp"
#include "sys/fs.hpp"

namespace morvika::extcheck {

Result<Version> ReadVersion(const std::string& folder) {
  std::string data =
      MORVIKA_TRY(sys::read_file(base::join_host({folder, "manifest.json"}), kManifestLimit));
  std::string_view bytes = data;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.find(settings::kExtensionMarker) == std::string_view::npos) return Version{};
  Version out{.version = "", .found = true};
  // A manifest that does not decode still holds the extension; whatever was decoded before
  // the fault stands.
  (void)base::json::decode(bytes, base::json::Trailing::reject,
                           {{"version", base::json::into(out.version)}});
  return out;
}

bool HoldsExtension(const std::string& folder) {
  auto v = ReadVersion(folder);
  return v && v->found;
}

namespace {

// One dotted part as a number: a full base-10 integer with an optional sign, saturated to
// the 64-bit range; anything else counts 0.
std::int64_t partValue(std::string_view p) {
  bool negative = false;
  std::string_view digits = p;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a "-" but not a "+".
  const std::string_view text = p.front() == '+' ? digits : p;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, dot));
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = splitDots(a);
  const auto pb = splitDots(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    const std::int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace morvika::extcheck
