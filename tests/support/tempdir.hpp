// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvika::testing {

class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::filesystem::path& under);  // in another folder than the default
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // path() / rel, as a string.
  std::string sub(std::string_view rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its folders.
void write_text(const std::filesystem::path& path, std::string_view text);
// Reads a whole file; "" when missing.
std::string read_text(const std::filesystem::path& path);

// An extension folder as it stands: each regular file with its bytes ("f:") and each link
// with its target ("l:"), by relative path, without following links. The status file
// "morvika-updater.json" is left out (every run rewrites it), and so is a backup slot's
// index "morvika-backup.json".
using Tree = std::map<std::string, std::string>;
Tree tree_of(const std::filesystem::path& dir);
// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace morvika::testing
