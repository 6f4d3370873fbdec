// Patch files: each input is applied to a small old release into a staging folder of its own.
// Nothing may be written beside that folder, nothing inside it but regular files and folders,
// and no zstd frame may inflate past the size its header allows. The allocation limit itself
// is libFuzzer's -malloc_limit_mb (scripts/fuzz.sh): a frame whose window asks for more than
// its room allows must be refused before anything is allocated for it.
#include <sys/stat.h>

#include <cstdint>

#include "archive/patch.hpp"
#include "fuzz/support.hpp"

using namespace morvika;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const fs::path old = fuzz::scratch() / "old";
  const fs::path patch = fuzz::scratch() / "update.patch";
  const fs::path work = fuzz::scratch() / "work";
  const fs::path staging = work / "staging";
  static const bool made = [&] {
    fs::create_directories(old / "lib");
    fuzz::write(old / "manifest.json", R"({"version": "1.0"})");
    fuzz::write(old / "lib/app.js", "console.log('1.0');\n");
    return true;
  }();
  (void)made;
  fs::create_directories(work);
  fuzz::write(patch, in);
  constexpr std::int64_t kBudget = 1 << 20;
  (void)archive::applyPatch(patch.string(), old.string(), staging.string(), std::string(64, '0'),
                            kBudget);

  for (const auto& e : fs::directory_iterator(fuzz::scratch())) {
    if (e.path() != old && e.path() != patch && e.path() != work) __builtin_trap();
  }
  for (const auto& e : fs::directory_iterator(work)) {
    if (e.path() != staging) __builtin_trap();  // written beside the staging folder
  }
  if (fs::exists(staging)) {
    for (const auto& e : fs::recursive_directory_iterator(staging)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) __builtin_trap();
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) __builtin_trap();
      if (S_ISREG(st.st_mode) && st.st_size > kBudget) __builtin_trap();
    }
  }
  fs::remove_all(work);

  // The input as one frame, against the old manifest as its prefix, held to a small size.
  constexpr std::int64_t kLimit = 304;
  if (auto out = archive::unzstd(in, R"({"version": "1.0"})", kLimit, "frame")) {
    if (static_cast<std::int64_t>(out->size()) > kLimit) __builtin_trap();
  }
  return 0;
}
