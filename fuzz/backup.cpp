// The index of a backup slot ("morvika-backup.json"): each input is the index of a good slot,
// which is then restored into its folder. Whatever the index names, nothing may be written
// outside the folder, and the slot itself stays as it was.
#include <cstdint>
#include <map>

#include "build_settings.hpp"
#include "fuzz/support.hpp"
#include "transaction/folder.hpp"

using namespace morvika;
namespace fs = std::filesystem;

namespace {

// Every regular file below dir with its bytes.
std::map<std::string, std::string> files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::ifstream f(it->path(), std::ios::binary);
    out[it->path().lexically_relative(dir).string()] =
        std::string(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two levels below the scratch folder, so that "../../" from the folder or the slot still
  // lands inside it, where the check below sees it.
  const fs::path top = fuzz::scratch() / "case";
  const fs::path folder = top / "home" / "ext";
  const fs::path dataDir = top / "data";
  const fs::path slot = dataDir / "backup" / "slot";
  fs::remove_all(top);
  const std::string manifest =
      "{\"version\": \"1.0\", \"key\": \"" + std::string(settings::kExtensionMarker) + "\"}";
  fs::create_directories(folder / "js");
  fs::create_directories(slot / "js");
  fuzz::write(folder / "manifest.json", "{\"version\": \"2.0\"}");
  fuzz::write(folder / "js/app.js", "2.0");
  fuzz::write(slot / "manifest.json", manifest);
  fuzz::write(slot / "js/app.js", "1.0");
  fuzz::write(dataDir / "secret.txt", "s");  // "../../secret.txt" from the slot
  fuzz::write(slot / std::string(transaction::kSlotIndex), fuzz::text(data, size));
  const auto before = files(top);

  (void)transaction::Restore(slot.string(), folder.string());

  const auto after = files(top);
  for (const auto& [rel, bytes] : after) {
    if (rel.starts_with("home/ext/")) continue;
    auto was = before.find(rel);
    if (was == before.end() || was->second != bytes) __builtin_trap();  // written outside
  }
  for (const auto& [rel, bytes] : before) {
    if (!rel.starts_with("home/ext/") && !after.contains(rel)) __builtin_trap();  // removed
  }
  return 0;
}
