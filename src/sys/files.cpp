// The operating system behind the write seam.
#include "sys/files.hpp"

#include <filesystem>
#include <system_error>

#include "sys/durable.hpp"
#include "sys/fs.hpp"

namespace morvika::sys {

namespace {

// The operating system's writer: no link is ever written through.
class DurableWriter final : public Files {
 public:
  // Implements the one pure virtual of Files; how a new or existing file's permission comes out is
  // left to write_file_here.
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override {
    return write_file_here(path, bytes, perm);
  }
  // Replaces the default Copy, which reads the whole source into memory before WriteFile, with
  // copy_file_here.
  Result<void> Copy(const std::string& from, const std::string& path, unsigned perm) override {
    return copy_file_here(from, path, perm);
  }
};

}  // namespace

Result<void> Files::Rename(const std::string& from, const std::string& to) {
  return rename_over(from, to);
}

Result<void> Files::Sync(const std::string& path) {
  // A folder is flushed as a whole tree; anything else, including a link (kind_of never follows
  // one) or a missing path, goes to sync_path. A failing kind_of returns its error before either
  // flush.
  if (MORVIKA_TRY(kind_of(path)) == Kind::directory) return sync_tree(path);
  return sync_path(path);
}

Result<void> Files::SyncEntries(const std::string& dir) {
  return sync_path(dir);
}

Result<void> Files::Remove(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path_of(path), ec);
  // Only a missing path counts as success; any other error, such as a folder that is not empty, is
  // returned with the path.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(Error::os(ec, path));
  }
  return {};
}

Result<void> Files::Copy(const std::string& from, const std::string& path, unsigned perm) {
  // Goes through the virtual WriteFile, so an override of WriteFile also sees every default copy.
  const std::string data = MORVIKA_TRY(read_file(from));
  return WriteFile(path, data, perm);
}

Result<void> Files::Link(const std::string& from, const std::string& path) {
  return hard_link(from, path);
}

Files& os_files() {
  // One function-local writer, made on first use and shared by every caller.
  static DurableWriter w;
  return w;
}

}  // namespace morvika::sys
