// Browser preference files: the path reader and a whole scan of a profile holding the input
// as both of its preference files.
#include <chrono>
#include <cstdint>

#include "build_settings.hpp"
#include "discover/discover.hpp"
#include "fuzz/support.hpp"

using namespace morvika;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static discover::Scratch scratch;
  static const auto root = [] {
    discover::setRetryWait(std::chrono::nanoseconds(-1));
    std::filesystem::create_directories(fuzz::scratch() / "Default");
    return fuzz::scratch().string();
  }();
  const std::string_view in = fuzz::text(data, size);
  if (auto path = discover::parsePath(in, settings::kExtensionID, scratch)) {
    for (const char* goos : {"windows", "darwin", "linux"}) {
      (void)discover::isAbs(*path, goos);
      (void)discover::Key(*path, goos);
    }
  }
  fuzz::write(fuzz::scratch() / "Default" / "Secure Preferences", in);
  fuzz::write(fuzz::scratch() / "Default" / "Preferences", in);
  (void)discover::Scan({{"Chrome", root}}, settings::kExtensionID, "linux");
  return 0;
}
