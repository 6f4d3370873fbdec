#include "apply/leftover.hpp"

#include <set>

#include <fmt/format.h>

#include "apply/patch.hpp"
#include "base/path.hpp"
#include "sys/fs.hpp"

namespace morvika::apply {

Result<Beyond> SortBeyond(const std::string& folder, const Sums& release,
                          const std::optional<SlotIndex>& previous, const Removed* removed,
                          const std::string& version) {
  FileList list = regularFiles(folder);
  if (list.err) return base::fail(*list.err);
  std::set<std::string> named;
  if (removed && !version.empty() && removed->from == version) {
    for (const std::string& rel : removed->files) {
      if (safePath(rel)) named.insert(rel);
    }
  }
  Beyond out;
  for (const std::string& rel : list.files) {
    if (release.contains(rel) || rel == "morvika-updater.json") continue;
    bool leaves = false;
    if (previous && previous->release.contains(rel)) {
      // What this program wrote there itself: it leaves only with the bytes it was given.
      auto now = sys::digest_file(base::join_host({folder, rel}));
      leaves = now && *now == previous->release.at(rel);
    } else {
      leaves = named.contains(rel);
    }
    (leaves ? out.drop : out.stay).push_back(rel);
  }
  return out;
}

std::string LeftoverRefusal(const std::string& rule, const std::string& file) {
  return fmt::format("새 판과 함께 폴더에 남을 파일 때문에 브라우저가 읽지 않음 (규칙 {}): {}",
                     rule, file);
}

}  // namespace morvika::apply
