// Version texts: the comparison must be a total order (reflexive, antisymmetric,
// transitive), and the extension's manifest.json is read for its marker and version.
#include <cstdint>

#include "extcheck/version.hpp"
#include "fuzz/support.hpp"
#include "update/decide.hpp"

using namespace morvika;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  std::vector<std::string> v = fuzz::split(in);
  v.resize(3);
  const auto cmp = [](const std::string& a, const std::string& b) {
    return extcheck::CompareVersions(a, b);
  };
  for (const auto& a : v) {
    if (cmp(a, a) != 0) __builtin_trap();
    for (const auto& b : v) {
      const int ab = cmp(a, b);
      if (ab < -1 || ab > 1 || ab != -cmp(b, a)) __builtin_trap();
      for (const auto& c : v) {
        if (ab <= 0 && cmp(b, c) <= 0 && cmp(a, c) > 0) __builtin_trap();
        if (ab == 0 && cmp(a, c) != cmp(b, c)) __builtin_trap();
      }
    }
  }
  for (bool force : {false, true})
    (void)update::Decide(v[0], true, v[1], force);

  fuzz::write(fuzz::scratch() / "manifest.json", in);
  (void)extcheck::ReadVersion(fuzz::scratch().string());
  return 0;
}
