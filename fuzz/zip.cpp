// Release archives: each input is unpacked into a folder of its own; afterwards nothing may
// exist beside it but the archive, and nothing inside it but regular files and folders.
#include <sys/stat.h>

#include <cstdint>

#include "archive/extract.hpp"
#include "fuzz/support.hpp"

using namespace morvika;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::int64_t kBudget = 1 << 20;  // enough for any input; keeps a run off the disk
  const fs::path zip = fuzz::scratch() / "ext.zip";
  const fs::path work = fuzz::scratch() / "work";
  const fs::path dest = work / "x";
  fs::create_directories(work);
  fuzz::write(zip, fuzz::text(data, size));
  (void)archive::Extract(zip.string(), dest.string(), kBudget);

  for (const auto& e : fs::directory_iterator(fuzz::scratch())) {
    if (e.path() != zip && e.path() != work) __builtin_trap();  // written beside the folder
  }
  for (const auto& e : fs::directory_iterator(work)) {
    if (e.path() != dest) __builtin_trap();
  }
  if (fs::exists(dest)) {
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) __builtin_trap();
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) __builtin_trap();  // a link or device
    }
  }
  fs::remove_all(work);
  return 0;
}
