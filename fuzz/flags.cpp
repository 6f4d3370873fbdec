// The command line: the input's NUL-separated parts are the arguments.
#include <cstdint>

#include "app/app.hpp"
#include "fuzz/support.hpp"

using namespace morvika;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const app::Parsed p = app::parseArgs(fuzz::split(fuzz::text(data, size)));
  // Parsing stops with an error, or yields a valid --auto.
  if (!p.err && !p.args.Auto.empty() && p.args.Auto != "on" && p.args.Auto != "off")
    __builtin_trap();
  return 0;
}
