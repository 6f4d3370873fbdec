/*
 * Lists a folder tree through std::filesystem by joined paths. Each folder's names are collected
 * and sorted, then each entry's kind is asked by path through kind_of. Folders are listed
 * recursively, and anything that is neither file, folder nor link is dropped.
 */
#include <algorithm>

#include "sys/fs.hpp"
#include "sys/tree.hpp"

namespace morvika::sys {

namespace {

Result<void> list_at(const std::string& dir, const std::string& rel, TreeEntries& out) {
  std::error_code ec;
  fs::directory_iterator it(path_of(dir), ec);
  if (ec) return base::fail(Error::os(ec, "open " + dir));
  std::vector<std::string> names;
  // A failed step ends the listing with ec set.
  for (const fs::directory_iterator end; it != end; it.increment(ec))
    names.push_back(text_of(it->path().filename()));
  if (ec) return base::fail(Error::os(ec, "readdir " + dir));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = text_of(path_of(dir) / path_of(n));
    std::string child = rel.empty() ? n : rel + "/" + n;
    // A failing kind lookup ends the whole listing with that error.
    switch (MORVIKA_TRY(kind_of(path))) {
      case Kind::directory:
        MORVIKA_TRY(list_at(path, child, out));
        break;
      case Kind::regular:
        out.files.push_back(std::move(child));
        break;
      case Kind::link:
        out.links.push_back(std::move(child));
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<void> list_tree(const std::string& root, TreeEntries& out) {
  return list_at(root, "", out);
}

}  // namespace morvika::sys
