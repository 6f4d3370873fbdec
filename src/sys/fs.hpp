// File helpers that turn operating-system failures into Errors with the path as context.
// Paths are UTF-8 texts, as everywhere in this program; path_of and text_of cross over to
// std::filesystem, whose narrow strings on Windows are in the ANSI code page, not UTF-8.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::sys {

namespace fs = std::filesystem;

// The path of a UTF-8 text. Every std::filesystem::path made from a text goes through here:
// a plain std::string would be read in the ANSI code page on Windows.
inline fs::path path_of(std::string_view utf8) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The UTF-8 text of a path.
inline std::string text_of(const fs::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

// The UTF-8 text of a path, or nothing when it cannot be converted: a Windows file name may
// hold an unpaired UTF-16 surrogate, which has no UTF-8 form (text_of throws for it).
inline std::optional<std::string> convertible_text_of(const fs::path& path) {
  try {
    return text_of(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The folder part of a UTF-8 path, as std::filesystem sees it ("" when there is none).
inline std::string parent_of(std::string_view path) {
  return text_of(path_of(path).parent_path());
}

// The working folder ("" when it cannot be known).
inline std::string current_dir() {
  std::error_code ec;
  const fs::path wd = fs::current_path(ec);
  return ec ? std::string() : text_of(wd);
}

// What a path names, without following a link.
enum class Kind { missing, regular, directory, link, other };

// The kind of path as the file system holds it: a link is reported as a link, never as what
// it points to. On Windows every reparse point (symbolic link, junction, mount point) is a
// link. A path that does not exist is Kind::missing, not an error.
Result<Kind> kind_of(const std::string& path);

// What a status query tells of a path: its kind, its permission bits (07777; on Windows
// what the C runtime derives from the read-only attribute) and how many names a regular file
// has.
struct Stat {
  Kind kind = Kind::missing;
  unsigned perm = 0;
  std::uint64_t links = 0;
};
// The status of path, links followed with follow, else the link itself (Kind::link; on
// Windows every reparse point). Nothing when the system cannot tell (a missing path too);
// an error only where the link test itself fails (Windows).
Result<std::optional<Stat>> stat_of(const std::string& path, bool follow);

// Gives the file at path the permission bits perm. Windows keeps no such bits beyond
// read-only: there nothing is changed.
Result<void> set_perm(const std::string& path, unsigned perm);

// Reads a whole regular file of at most limit bytes. Anything else is refused without waiting
// on it (a FIFO, a device, a folder: "read <path>: not a regular file"), and so is a larger
// file ("read <path>: file too large", std::errc::file_too_large). Failures keep the
// operating system's code ("open <path>: ...").
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
Result<std::string> read_file(const std::string& path, std::size_t limit = kNoLimit);

// Creates or truncates path (new files get mode less the umask; an existing file keeps its
// permission) and writes all bytes.
Result<void> write_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Publishes bytes at path with one AtomicFile (sys/atomic_file.hpp): written to a temporary
// sibling of this writer's own (created exclusively, mode less the umask), flushed to stable
// storage, renamed over path, and the folder flushed where the system needs it. Readers see
// the old file or the new one, never a half one, and of two writers the later complete write
// wins. The temporary file is removed when a step fails; temporary files that killed writers
// left beside path are swept up.
Result<void> replace_file(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// A sibling name of path that no other writer picks: path, ".", this process's id, ".",
// random hex digits, then suffix.
std::string unique_sibling(const std::string& path, std::string_view suffix);

// How old a temporary sibling must be before remove_stale_siblings takes it for a leftover.
inline constexpr std::chrono::minutes kStaleTemporary{10};

// Removes what killed writers left beside path: entries (files or folders) whose names are
// path's name followed by "." and anything that ends in suffix (path + suffix included),
// either written by a process that has ended (the id unique_sibling puts in the name) or last
// changed more than max_age ago. Best effort.
void remove_stale_siblings(const std::string& path, std::string_view suffix,
                           std::chrono::seconds max_age = kStaleTemporary);

// The identity of the file or folder at path (links followed) as the file system holds it:
// the device and inode ("dev:ino") on POSIX, the volume serial number and the file ID on
// Windows. Another folder made later at the same path has another identity. A path that does
// not exist (or whose parent does not) gives "".
Result<std::string> identity_of(const std::string& path);

// The size and SHA-256 (64 lower-case hex digits) of the regular file at path, read in pieces.
struct Digest {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const Digest&) const = default;
};
Result<Digest> digest_file(const std::string& path);

// Creates dir and its missing ancestors (mode 0755 less the umask).
Result<void> make_dirs(const std::string& dir);

// Removes a file; a missing file is an error (base::is_not_found).
Result<void> remove_file(const std::string& path);

// Removes a file; a missing file is success.
Result<void> remove_if_exists(const std::string& path);

// Removes a tree; a missing tree is success.
Result<void> remove_all(const std::string& path);

}  // namespace morvika::sys
