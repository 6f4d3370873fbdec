#include "transaction/leftover.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "archive/patch.hpp"
#include "base/path.hpp"
#include "sys/fs.hpp"

namespace morvika::transaction {

Result<Beyond> SortBeyond(const std::string& folder, const Sums& release,
                          const std::optional<SlotIndex>& previous, const Removed* removed,
                          const std::string& version) {
  FileList list = regularFiles(folder);
  if (list.err) return base::fail(*list.err);
  std::set<std::string> named;
  if (removed && !version.empty() && removed->from == version) {
    for (const std::string& rel : removed->files) {
      if (archive::safePath(rel)) named.insert(rel);
    }
  }
  const auto* retired = removed && !removed->retired.empty() ? &removed->retired : nullptr;
  Beyond out;
  if (previous) {
    out.known = previous->owned;
    for (const auto& [rel, sum] : previous->release)
      out.known[rel] = sum;  // the newer record
  }
  for (const std::string& rel : list.files) {
    if (rel == "morvika-updater.json") continue;
    const auto k = out.known.find(rel);
    if (k == out.known.end() && named.contains(rel)) {
      if (auto now = sys::digest_file(base::join_host({folder, rel}))) out.known[rel] = *now;
    }
    if (release.contains(rel)) continue;
    bool leaves = false;
    std::optional<sys::Digest> now;
    if (k != out.known.end()) {
      // What the record knows leaves only with the bytes the release gave it.
      if (auto d = sys::digest_file(base::join_host({folder, rel}))) now = std::move(*d);
      leaves = now && *now == k->second;
    } else {
      leaves = named.contains(rel);
    }
    if (!leaves && retired) {
      // A file some earlier release had, with the bytes it had there.
      if (const auto r = retired->find(rel); r != retired->end()) {
        if (!now) {
          if (auto d = sys::digest_file(base::join_host({folder, rel}))) now = std::move(*d);
        }
        if (now && std::ranges::find(r->second, now->sha256) != r->second.end()) {
          leaves = true;
          out.known[rel] = *now;
        }
      }
    }
    (leaves ? out.drop : out.stay).push_back(rel);
  }
  return out;
}

std::string LeftoverRefusal(const std::string& rule, const std::string& file) {
  return fmt::format("새 판과 함께 폴더에 남을 파일 때문에 브라우저가 읽지 않음 (규칙 {}): {}",
                     rule, file);
}

}  // namespace morvika::transaction
