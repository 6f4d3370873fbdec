// Durable writes for folders that a crash or a power cut must not leave half changed: writes
// that never pass through a link, renames over an existing entry, flushes of one file or a
// whole tree, and links copied as links.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::sys {

// Creates or truncates the regular file at path and writes all bytes, like write_file, but
// never through a link: a link at path is refused ("too many levels of symbolic links" on
// POSIX), so callers remove the link itself first.
Result<void> write_file_here(const std::string& path, std::string_view bytes, unsigned mode);

// Like write_file_here, with the bytes of the regular file at from (never read through a
// link), copied by the kernel where the system offers that (Linux copy_file_range) rather
// than through this program's memory.
Result<void> copy_file_here(const std::string& from, const std::string& path, unsigned mode);

// Gives the file at from a second name, path (a hard link; never of a link or folder).
// Refused on Windows: there a file the browser holds open is written in place, and a shared
// file would change under its other name too.
Result<void> hard_link(const std::string& from, const std::string& path);

// Whether the regular files at a and b hold the same bytes (one file under two names does).
// Any failure to read either counts as a difference.
bool same_bytes(const std::string& a, const std::string& b);

// Renames from to to, replacing a file (or a link) at to. Folders rename only onto a free
// name.
Result<void> rename_over(const std::string& from, const std::string& to);

// Makes the file or folder at path durable: its data, and for a folder its entries.
Result<void> sync_path(const std::string& path);

// Makes every file and folder below root durable, and root's own entries. On Linux one
// syncfs of root's file system does it in a single call; elsewhere (and with each_file) each
// regular file and folder of the tree is flushed on its own. Links are not followed.
Result<void> sync_tree(const std::string& root, bool each_file = false);

// The target text of the link at path.
Result<std::string> read_link(const std::string& path);
// Creates a link at path pointing at target (the text read_link gave). dir_hint tells a
// Windows folder link from a file link; POSIX ignores it.
Result<void> make_link(const std::string& target, const std::string& path, bool dir_hint);
// Removes the link at path itself, never what it points to.
Result<void> remove_link(const std::string& path);

}  // namespace morvika::sys
