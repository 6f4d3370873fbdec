#include "archive/zipdir.hpp"

#include <sys/stat.h>  // fstat
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/quote.hpp"
#ifdef _WIN32
#include "sys/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::archive {

namespace {

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::size_t kEndLen = 22, kLocatorLen = 20, kEnd64Len = 56, kCentralLen = 46,
                      kLocalLen = 30;

constexpr unsigned kHostFat = 0, kHostUnix = 3, kHostNtfs = 11, kHostVfat = 14, kHostMac = 19;

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return u32(b, at) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

Error bad(std::string_view what) {
  return Error(fmt::format("zip: {}", what));
}

// Reads exactly n bytes at offset; a short file is a malformed archive.
Result<std::string> readAt(int fd, std::uint64_t offset, std::uint64_t n, std::uint64_t size) {
  if (offset > size || n > size - offset) return base::fail(bad("not a valid zip file"));
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(Error::errno_error("read"));
    }
    if (r == 0) return base::fail(bad("not a valid zip file"));
    got += static_cast<std::size_t>(r);
  }
  return out;
}

struct Directory {
  std::uint64_t count = 0, size = 0, offset = 0;
};

// libarchive looks for the end record only this far back from the end of the file.
constexpr std::uint64_t kLibarchiveTail = 16 * 1024;

// Finds the end-of-directory record and, where a Zip64 locator stands before it, the Zip64
// record it points to, the way libarchive's seekable reader finds them: the last end
// signature of the file is the record. Whatever libarchive would read differently is
// refused, so both readers see one directory: a record outside libarchive's reach, bytes
// after the record's comment, a directory split over disks, and a directory that does not
// end right where the record (or the Zip64 record) begins, which libarchive would take for
// bytes put before the archive and shift every offset by.
Result<Directory> findDirectory(int fd, std::uint64_t fileSize) {
  const std::uint64_t tail = std::min<std::uint64_t>(fileSize, kEndLen + 65535);
  const std::string b = MORVIKA_TRY(readAt(fd, fileSize - tail, tail, fileSize));
  std::size_t at = std::string::npos;
  for (std::size_t i = b.size() >= kEndLen ? b.size() - kEndLen + 1 : 0; i-- > 0;) {
    if (u32(b, i) == kEndSig) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return base::fail(bad("not a valid zip file"));
  const std::uint64_t endOffset = fileSize - tail + at;
  if (fileSize - endOffset >= std::min(fileSize, kLibarchiveTail)) {
    return base::fail(bad("the end record stands too far from the end"));
  }
  if (endOffset + kEndLen + u16(b, at + 20) != fileSize) {
    return base::fail(bad("the end record's comment does not end the file"));
  }
  if (u16(b, at + 4) != 0 || u16(b, at + 6) != 0 || u16(b, at + 8) != u16(b, at + 10)) {
    return base::fail(bad("a directory split over disks"));
  }
  Directory d{u16(b, at + 10), u32(b, at + 12), u32(b, at + 16)};
  std::uint64_t directoryEnd = endOffset;
  if (endOffset >= kLocatorLen) {
    const std::string loc = MORVIKA_TRY(readAt(fd, endOffset - kLocatorLen, kLocatorLen, fileSize));
    if (u32(loc, 0) == kEnd64LocatorSig) {
      directoryEnd = u64(loc, 8);
      const std::string r64 = MORVIKA_TRY(readAt(fd, directoryEnd, kEnd64Len, fileSize));
      if (u32(loc, 4) != 0 || u32(loc, 16) != 1 || u32(r64, 0) != kEnd64Sig ||
          u64(r64, 4) + 12 < kEnd64Len || u64(r64, 4) + 12 > kLibarchiveTail || u32(r64, 16) != 0 ||
          u32(r64, 20) != 0 || u64(r64, 24) != u64(r64, 32)) {
        return base::fail(bad("not a valid zip file"));
      }
      d = {u64(r64, 32), u64(r64, 40), u64(r64, 48)};
    }
  }
  if (d.offset > fileSize || d.size > fileSize - d.offset || d.count > d.size / kCentralLen) {
    return base::fail(bad("not a valid zip file"));
  }
  if (d.offset + d.size != directoryEnd) {
    return base::fail(bad("the directory does not end where the end record begins"));
  }
  return d;
}

}  // namespace

bool ZipEntry::folder() const {
  if (!name.empty() && name.back() == '/') return true;
  switch (creator >> 8) {
    case kHostUnix:
    case kHostMac:
      return ((external >> 16) & 0170000) == 0040000;
    case kHostFat:
    case kHostNtfs:
    case kHostVfat:
      return (external & 0x10) != 0;
    default:
      return false;
  }
}

bool ZipEntry::symlink() const {
  const unsigned host = creator >> 8;
  return (host == kHostUnix || host == kHostMac) && ((external >> 16) & 0170000) == 0120000;
}

std::optional<std::string> ZipEntry::unreadable() const {
  if (flags & 0x41) return "zip: encrypted entry";  // traditional or strong encryption
  switch (method) {
    case 0:   // stored
    case 8:   // deflate
    case 12:  // bzip2
    case 14:  // lzma
    case 93:  // zstd
    case 95:  // xz
      return std::nullopt;
    default:
      return "zip: unsupported compression algorithm";
  }
}

Result<std::vector<ZipEntry>> readCentralDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(Error::errno_error("stat"));
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  const Directory d = MORVIKA_TRY(findDirectory(fd, fileSize));
  const std::string cd = MORVIKA_TRY(readAt(fd, d.offset, d.size, fileSize));

  std::vector<ZipEntry> out;
  out.reserve(static_cast<std::size_t>(d.count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < d.count; ++i) {
    if (cd.size() - at < kCentralLen || u32(cd, at) != kCentralSig) {
      return base::fail(bad("not a valid zip file"));
    }
    const std::size_t nameLen = u16(cd, at + 28), extraLen = u16(cd, at + 30),
                      commentLen = u16(cd, at + 32);
    if (cd.size() - at - kCentralLen < nameLen + extraLen + commentLen) {
      return base::fail(bad("not a valid zip file"));
    }
    ZipEntry e;
    e.creator = u16(cd, at + 4);
    e.flags = u16(cd, at + 8);
    e.method = u16(cd, at + 10);
    e.size = u32(cd, at + 24);
    e.csize = u32(cd, at + 20);
    e.external = u32(cd, at + 38);
    e.offset = u32(cd, at + 42);
    e.name = cd.substr(at + kCentralLen, nameLen);
    // Zip64: the overflowing sizes, then the offset, in that order.
    if (e.size == 0xffffffff || e.csize == 0xffffffff || e.offset == 0xffffffff) {
      const std::string_view extra =
          std::string_view(cd).substr(at + kCentralLen + nameLen, extraLen);
      for (std::size_t x = 0; x + 4 <= extra.size();) {
        const std::size_t len = u16(extra, x + 2);
        if (x + 4 + len > extra.size()) break;
        if (u16(extra, x) == 0x0001) {
          std::size_t field = x + 4;
          const std::size_t end = x + 4 + len;
          std::uint64_t size = e.size;  // the listed size stays the hint it is
          for (std::uint64_t* value : {&size, &e.csize, &e.offset}) {
            if (*value != 0xffffffff) continue;
            if (field + 8 > end) break;
            *value = u64(extra, field);
            field += 8;
          }
          break;
        }
        x += 4 + len;
      }
    }
    at += kCentralLen + nameLen + extraLen + commentLen;
    out.push_back(std::move(e));
  }
  // libarchive reads headers up to the end record, not as many as the record counts.
  if (at != cd.size()) return base::fail(bad("the directory holds more than its count"));

  std::vector<std::uint64_t> offsets;
  offsets.reserve(out.size());
  for (ZipEntry& e : out) {
    offsets.push_back(e.offset);
    const std::string local = MORVIKA_TRY(readAt(fd, e.offset, kLocalLen, fileSize));
    if (u32(local, 0) != kLocalSig) {
      return base::fail(bad(fmt::format("no local header for {}", base::quote(e.name))));
    }
    const std::string localName =
        MORVIKA_TRY(readAt(fd, e.offset + kLocalLen, u16(local, 26), fileSize));
    if (localName != e.name) {
      return base::fail(bad(
          fmt::format("local header names {} as {}", base::quote(e.name), base::quote(localName))));
    }
    e.data = e.offset + kLocalLen + u16(local, 26) + u16(local, 28);
  }
  std::sort(offsets.begin(), offsets.end());
  if (std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end()) {
    return base::fail(bad("two entries share one local header"));
  }
  return out;
}

}  // namespace morvika::archive
