// The central directory of a zip file, read byte by byte: the names, order and kinds that
// every zip lister shows, and a check that each entry's local header agrees on its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvika::archive {

struct ZipEntry {
  std::string name;            // the bytes of the central directory, unconverted
  std::uint64_t offset = 0;    // of the local header
  std::uint16_t creator = 0;   // "version made by": host system in the high byte
  std::uint32_t external = 0;  // external attributes
  std::uint16_t flags = 0;     // general-purpose flags: bit 0 marks encryption
  std::uint16_t method = 0;    // compression method
  std::uint64_t size = 0;      // uncompressed size as listed (0xffffffff for Zip64): a hint
  std::uint64_t csize = 0;     // compressed size as listed (Zip64's where it overflows)
  std::uint64_t data = 0;      // where the entry's data begins, after its local header
  bool folder() const;         // name ends in "/", or the stored mode says folder
  bool symlink() const;        // the stored Unix mode says symbolic link
  // Why the entry's data cannot be read at all (encrypted, an unknown method), or nothing.
  std::optional<std::string> unreadable() const;
};

// The entries of the zip file open as fd, in central-directory order: the directory that
// libarchive's seekable reader streams too. Fails (an error without sentinel) when there is
// no end-of-directory record, when libarchive could read the archive otherwise (the last end
// record does not close the file, the directory does not end where that record begins, it
// holds more headers than it counts), when the directory is cut or malformed, two entries
// share one local header, or a local header is missing or names its entry differently.
Result<std::vector<ZipEntry>> readCentralDirectory(int fd);

}  // namespace morvika::archive
