// The durable-write helpers that are the same on every system.
#include "sys/durable.hpp"

#include <system_error>

#include "sys/durable_detail.hpp"
#include "sys/fs.hpp"

namespace morvika::sys {

namespace {

// Flushes every regular file and folder below dir (dir included), not following links.
Result<void> sync_each(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(path_of(dir), ec);
  if (ec) return base::fail(Error::os(ec, "open " + dir));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string path = text_of(it->path());
    const Kind kind = MORVIKA_TRY(kind_of(path));
    if (kind == Kind::directory) {
      MORVIKA_TRY(sync_each(path));
    } else if (kind == Kind::regular) {
      // A file another program holds without sharing it for writing (a browser reading it on
      // Windows) cannot be opened to flush; it is skipped rather than failing the change.
      if (auto r = sync_path(path); !r && !base::is_permission(r.error())) return r;
    }
  }
  if (ec) return base::fail(Error::os(ec, "readdir " + dir));
  return sync_path(dir);
}

}  // namespace

Result<void> sync_tree(const std::string& root, bool each_file) {
  if (!each_file && MORVIKA_TRY(detail::sync_file_system(root))) return {};
  return sync_each(root);
}

Result<std::string> read_link(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(path_of(path), ec);
  if (ec) return base::fail(Error::os(ec, "readlink " + path));
  return text_of(target);
}

Result<void> make_link(const std::string& target, const std::string& path, bool dir_hint) {
  std::error_code ec;
  if (dir_hint) {
    fs::create_directory_symlink(path_of(target), path_of(path), ec);
  } else {
    fs::create_symlink(path_of(target), path_of(path), ec);
  }
  if (ec) return base::fail(Error::os(ec, "symlink " + path));
  return {};
}

}  // namespace morvika::sys
