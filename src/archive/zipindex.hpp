// The index of a release zip: where each file of the extension root lies in the zip and what
// it holds, so that an update can fetch by range requests only the files a folder lacks.
//
// An index file is one zstd frame of text lines, each ended by "\n": "MVKINDEX1"; "zip", the
// zip's SHA-256 and size; "root" and the name of the extension root in the zip; then one line
// per file of the root: the offset of its local header, the offset of its data, the length of
// the data, the compression method (0 stored, 8 deflate), the file's size and SHA-256, and
// its path under the root ("/" between names), all separated by one space, the path last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvika::archive {

inline constexpr std::string_view kIndexMagic = "MVKINDEX1";
// The most an index may inflate to.
inline constexpr std::int64_t kIndexLimit = 16 << 20;

struct IndexEntry {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  int method = 0;
  std::uint64_t offset = 0;  // of the local header
  std::uint64_t data = 0;    // of the data, after the local header
  std::uint64_t csize = 0;   // the length of the data
  // The end of the entry's bytes in the zip: its local header and data span [offset, end).
  std::uint64_t end() const { return data + csize; }
};

struct ZipIndex {
  std::string zipSha256;
  std::int64_t zipSize = 0;
  std::string root;
  std::vector<IndexEntry> entries;
};

// The index as text, before compression.
std::string indexText(const ZipIndex& index);

// The index a text holds (verify errors): refused when a line does not read, a name could leave
// the root or comes twice, the root is not one an extension stands under, a digest is not 64
// lower-case hexadecimal digits, an entry lies outside the zip or its data does not follow its
// local header, a method is neither stored nor deflate (or stored data differs from its size
// in length), or the files add up to more than budget bytes.
Result<ZipIndex> decodeIndex(std::string_view text, std::int64_t budget);

// The index file's bytes inflated and decoded as decodeIndex does.
Result<ZipIndex> readIndex(std::string_view file, std::int64_t budget);

// The file that the zip's bytes [entry.offset, entry.end()) in span hold: its local header
// must name root/path with the listed method and end where the data begins, and its data
// must inflate to exactly the listed size and SHA-256 (verify errors otherwise).
Result<std::string> entryFile(const IndexEntry& entry, std::string_view root,
                              std::string_view span);

}  // namespace morvika::archive
