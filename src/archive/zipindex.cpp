/*
 * Writes and reads the text form of a zip index, and checks one entry's bytes against it.
 * indexText and decodeIndex share one line layout, so a decoded index prints back to the same
 * text. readIndex inflates the zstd file and hands the text to decodeIndex, which checks each
 * entry against the zip's size and a byte budget. entryFile then checks the fetched bytes of one
 * entry against its local header, inflates them with zlib and compares size and SHA-256. Every
 * refusal is a verify error made by bad.
 */
#include "archive/zipindex.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "archive/patch.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"

namespace morvika::archive {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint64_t kLocalLen = 30;

Error bad(std::string_view what) {
  return base::wrapw(Sentinel::verify, fmt::format("index: {}", what));
}

// An upper-case digit is refused, so each digest has a single spelling.
bool hexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The next field of a line: up to the next space, or the rest when last.
std::string_view field(std::string_view& line, bool last = false) {
  // Reading the path this way lets it hold spaces. On a line with fewer fields than asked for, the
  // missing ones come back empty, and number and hexDigest refuse an empty field.
  if (last) return std::exchange(line, {});
  const std::size_t sp = line.find(' ');
  const std::string_view f = line.substr(0, sp);
  line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  return f;
}

template <typename T>
bool number(std::string_view s, T& out) {
  // A leading zero is refused (except "0" itself), and from_chars takes no "+", so each number has
  // only the spelling indexText writes. A "-" passes for a signed T, and decodeIndex refuses a
  // negative size itself.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be consumed, and a value too large for T sets ec.
  return ec == std::errc{} && p == s.data() + s.size();
}

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

// Raw deflate data inflated to exactly size bytes.
Result<std::string> inflateRaw(std::string_view in, std::int64_t size, std::string_view what) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib or gzip wrapper around it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return base::fail(bad("zlib: out of memory"));
  // One byte of room more than the size shows data that inflates past it.
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One Z_FINISH call, since all input and output room are at hand. Example: size 4999 for data
  // that inflates to 5000 bytes fills the 5000-byte buffer, so made is 5000 and the check below
  // refuses it.
  const int r = inflate(&z, Z_FINISH);
  const std::size_t made = z.total_out;
  const bool allRead = z.avail_in == 0;
  // The counts are read before inflateEnd frees the stream state.
  inflateEnd(&z);
  // This is checked first, so output longer than listed is reported as such and not as an
  // unfinished stream.
  if (made > static_cast<std::size_t>(size)) {
    return base::fail(bad(fmt::format("{} inflates past its size", what)));
  }
  // Input left after the stream's end counts as damage too, so no bytes may follow the deflate
  // data.
  if (r != Z_STREAM_END || !allRead) {
    return base::fail(bad(fmt::format("{}: damaged or cut deflate data", what)));
  }
  out.resize(made);
  return out;
}

}  // namespace

std::string indexText(const ZipIndex& index) {
  // The fields go in the order decodeIndex reads them, with the path last because it is read to
  // the end of the line.
  std::string out = fmt::format("{}\nzip {} {}\nroot {}\n", kIndexMagic, index.zipSha256,
                                index.zipSize, index.root);
  for (const IndexEntry& e : index.entries) {
    out += fmt::format("{} {} {} {} {} {} {}\n", e.offset, e.data, e.csize, e.method, e.size,
                       e.sha256, e.path);
  }
  return out;
}

Result<ZipIndex> decodeIndex(std::string_view text, std::int64_t budget) {
  ZipIndex index;
  std::set<std::string> paths;
  std::int64_t total = 0;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    // Every line, the last one too, must end in "\n".
    if (eol == std::string_view::npos) return base::fail(bad("the last line is cut short"));
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    ++lineNo;
    const auto refuse = [&](std::string_view why) {
      return base::fail(bad(fmt::format("line {}: {}", lineNo, why)));
    };
    if (lineNo == 1) {
      if (line != kIndexMagic) return base::fail(bad("not an index file"));
      continue;
    }
    if (lineNo == 2) {
      // The digest is stored and checked in the same expression, and the size must be positive.
      if (field(line) != "zip" || !hexDigest(index.zipSha256 = field(line)) ||
          !number(field(line, true), index.zipSize) || index.zipSize <= 0) {
        return refuse("not the zip's digest and size");
      }
      continue;
    }
    if (lineNo == 3) {
      if (field(line) != "root") return refuse("no root");
      index.root = field(line, true);
      if (std::find(rootNames.begin(), rootNames.end(), index.root) == rootNames.end()) {
        return refuse(fmt::format("unknown root {}", base::quote(index.root)));
      }
      continue;
    }
    IndexEntry e;
    if (!number(field(line), e.offset) || !number(field(line), e.data) ||
        !number(field(line), e.csize) || !number(field(line), e.method) ||
        !number(field(line), e.size) || !hexDigest(e.sha256 = field(line))) {
      return refuse("does not read as an entry");
    }
    e.path = field(line, true);
    const std::string what = base::quote(e.path);
    // insert returns false for a path already seen, so a repeated path is refused like an unsafe
    // one.
    if (!safePath(e.path) || !paths.insert(e.path).second) {
      return refuse(fmt::format("bad or repeated name {}", what));
    }
    const auto zip = static_cast<std::uint64_t>(index.zipSize);
    // A local header holds at least its 30 fixed bytes plus the name root/path that entryFile
    // requires. Example: root "morvika-extension" and path "a.js" give 30 + 17 + 1 + 4 = 52.
    const std::uint64_t header = kLocalLen + index.root.size() + 1 + e.path.size();
    // The comparisons are ordered so that no subtraction wraps: zip - data runs only once data <=
    // zip is known, and data - offset only once data >= offset.
    if (e.offset > zip || e.data > zip || e.csize > zip - e.data || e.data < e.offset ||
        e.data - e.offset < header) {
      return refuse(fmt::format("{} lies outside the zip", what));
    }
    // Stored data is the file itself, so its length must equal the size.
    if ((e.method != 0 && e.method != 8) || (e.method == 0 && e.csize != std::uint64_t(e.size))) {
      return refuse(fmt::format("{} is neither stored nor deflate", what));
    }
    // Comparing against budget - total, instead of adding, keeps total from overflowing, and total
    // stays at most budget after each line.
    if (e.size < 0 || e.size > budget - total) {
      return refuse("the files add up to more than allowed");
    }
    total += e.size;
    index.entries.push_back(std::move(e));
  }
  // With fewer than three lines the header is incomplete. A header followed by no entries is
  // accepted.
  if (lineNo < 3) return base::fail(bad("cut short"));
  return index;
}

Result<ZipIndex> readIndex(std::string_view file, std::int64_t budget) {
  auto text = unzstd(file, "", kIndexLimit, "index");
  // An error from unzstd is wrapped again so that every failure here is a verify error.
  if (!text) return base::fail(base::wrapw(Sentinel::verify, text.error()));
  return decodeIndex(*text, budget);
}

Result<std::string> entryFile(const IndexEntry& entry, std::string_view root,
                              std::string_view span) {
  const std::string what = base::quote(entry.path);
  const std::string name = fmt::format("{}/{}", root, entry.path);
  const std::uint64_t header = entry.data - entry.offset;
  // The || chain reads header bytes only after the span's length matches the entry and header is
  // at least 30 bytes, so every u16 and u32 read, and the name substr, stay inside span.
  if (span.size() != entry.end() - entry.offset || header < kLocalLen ||
      u32(span, 0) != kLocalSig || u16(span, 8) != entry.method || u16(span, 26) != name.size() ||
      kLocalLen + u16(span, 26) + u16(span, 28) != header ||
      span.substr(kLocalLen, name.size()) != name) {
    return base::fail(bad(fmt::format("the zip holds other bytes where {} should be", what)));
  }
  // The length sum checked above guarantees header is a position within span.
  const std::string_view data = span.substr(static_cast<std::size_t>(header));
  std::string file;
  if (entry.method == 0) {
    file = data;
  } else {
    file = MORVIKA_TRY(inflateRaw(data, entry.size, what));
  }
  // For stored data this is the only size check. For deflate, inflateRaw has already refused
  // longer output, so this catches shorter output.
  if (static_cast<std::int64_t>(file.size()) != entry.size ||
      base::sha256_hex(file) != entry.sha256) {
    return base::fail(bad(fmt::format("{} comes out other than listed", what)));
  }
  return file;
}

}  // namespace morvika::archive
