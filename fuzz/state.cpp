// The state files read back from the data directory and the extension folders: the
// remembered folders, the status file, the run lock's content and the time stamps.
#include <cstdint>

#include "base/timefmt.hpp"
#include "fuzz/support.hpp"
#include "state/state.hpp"

using namespace morvika;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const std::string dir = fuzz::scratch().string();
  fuzz::write(fuzz::scratch() / "targets.json", in);
  (void)state::ReadKnown(dir);
  fuzz::write(fuzz::scratch() / "morvika-updater.json", in);
  if (auto st = state::ReadStatus(dir)) (void)base::parse_rfc3339(st->LastCheckAt);
  fuzz::write(fuzz::scratch() / "updater.lock", in);
  (void)state::stale((fuzz::scratch() / "updater.lock").string(), base::Clock::now());
  if (auto t = base::parse_rfc3339(in)) (void)base::utc_millis(*t);
  return 0;
}
