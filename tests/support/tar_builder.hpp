// gzip-compressed tar fixtures, written with libarchive's writer, so a test shows exactly which
// entries an archive holds.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvika::testing {

struct TarEntry {
  enum class Kind {
    file,      // regular file, type flag "0"
    old_file,  // regular file with the pre-POSIX NUL type flag
    dir,       // folder, type flag "5"
    symlink,   // symbolic link to link, type flag "2"
    hardlink,  // hard link to link, type flag "1"
  };
  std::string name;
  std::string data;  // file contents (file and old_file only)
  Kind kind = Kind::file;
  std::string link;  // target of symlink and hardlink
  unsigned mode = 0755;
  char flag = 0;  // when set, written over a file's type flag ("7", "S", anything)
};

inline TarEntry file(std::string name, std::string data, unsigned mode = 0755) {
  return {std::move(name), std::move(data), TarEntry::Kind::file, "", mode};
}
inline TarEntry old_file(std::string name, std::string data) {
  return {std::move(name), std::move(data), TarEntry::Kind::old_file, "", 0755};
}
// A file entry whose header carries another type flag.
inline TarEntry typed_file(std::string name, std::string data, char flag) {
  return {std::move(name), std::move(data), TarEntry::Kind::file, "", 0755, flag};
}
inline TarEntry dir(std::string name) {
  return {std::move(name), "", TarEntry::Kind::dir, "", 0755};
}
inline TarEntry symlink(std::string name, std::string target) {
  return {std::move(name), "", TarEntry::Kind::symlink, std::move(target), 0777};
}
inline TarEntry hardlink(std::string name, std::string target) {
  return {std::move(name), "", TarEntry::Kind::hardlink, std::move(target), 0755};
}

// An uncompressed ustar archive of the entries, in order.
std::string tar_bytes(const std::vector<TarEntry>& entries);
// bytes compressed as one gzip stream.
std::string gzip_bytes(std::string_view bytes);
// gzip_bytes(tar_bytes(entries)).
std::string tar_gz(const std::vector<TarEntry>& entries);

}  // namespace morvika::testing
