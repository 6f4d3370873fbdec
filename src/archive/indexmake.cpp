/*
 * Builds the zstd-compressed index of a release zip. The central directory is read from the file
 * on disk, and each tree file is matched to the entry named root/path. Each matched entry is
 * checked and read back from zip's bytes before it joins the index. The finished index text is
 * decoded once before it is compressed, so a zip that would not read back gets an error rather
 * than an index.
 */
#include "archive/indexmake.hpp"
// The index is written zstd-compressed: only a build with zstd (the release tool's, never the
// Windows program) has the writers.
#ifdef MORVIKA_ZSTD

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <map>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "archive/zipdir.hpp"
#include "archive/zipindex.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"
#ifdef _WIN32
#include "sys/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::archive {

Result<std::string> MakeIndex(const std::string& zipPath, std::string_view zip,
                              std::string_view root, const std::vector<archive::TreeFile>& tree) {
  const int fd = ::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::errno_error("open " + zipPath));
  // The descriptor is closed before the result is checked, so it is released on failure too; the
  // entries checked below are read from zip, which must hold the same bytes as the file.
  auto listed = archive::readCentralDirectory(fd);
  ::close(fd);
  if (!listed) return base::fail(std::move(listed).error());

  std::map<std::string, const archive::ZipEntry*> byName;
  for (const archive::ZipEntry& e : *listed) {
    // emplace returns false for a name already present, so a zip with two entries of one name is
    // refused outright.
    if (!byName.emplace(e.name, &e).second) {
      return base::fail(Error(fmt::format("two entries are named {}", base::quote(e.name))));
    }
  }
  archive::ZipIndex index{
      base::sha256_hex(zip), static_cast<std::int64_t>(zip.size()), std::string(root), {}};
  for (const archive::TreeFile& f : tree) {
    const std::string name = fmt::format("{}/{}", root, f.path);
    const auto it = byName.find(name);
    if (it == byName.end()) {
      return base::fail(Error(fmt::format("no entry is named {}", base::quote(name))));
    }
    const archive::ZipEntry& z = *it->second;
    // Only entries with neither flag bit 0x01 nor 0x40 set, and method 0 (stored) or 8 (deflated),
    // are indexed.
    if ((z.flags & 0x41) != 0 || (z.method != 0 && z.method != 8)) {
      return base::fail(Error(fmt::format("{} is neither stored nor deflated", base::quote(name))));
    }
    archive::IndexEntry e{f.path, f.size, f.sha256, z.method, z.offset, z.data, z.csize};
    // The data must end inside zip, and an end below its offset is refused as well, so the substr
    // below stays within the bytes.
    if (e.end() > zip.size() || e.end() < e.offset) {
      return base::fail(Error(fmt::format("{} lies outside the zip", base::quote(name))));
    }
    // Read back as the updater reads it.
    MORVIKA_TRY(archive::entryFile(e, root, zip.substr(e.offset, e.end() - e.offset)));
    index.entries.push_back(std::move(e));
  }
  const std::string text = archive::indexText(index);
  // The text is decoded under kUnpackBudget before compression, so an index the reader would
  // refuse is never returned.
  MORVIKA_TRY(archive::decodeIndex(text, archive::kUnpackBudget));

  std::string out(ZSTD_compressBound(text.size()), '\0');
  // Compresses at level 19 into a buffer of ZSTD_compressBound bytes, which fits any input; the
  // buffer is then cut to the n bytes written.
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 19);
  if (ZSTD_isError(n)) return base::fail(Error(fmt::format("zstd: {}", ZSTD_getErrorName(n))));
  out.resize(n);
  return out;
}

}  // namespace morvika::archive

#endif  // MORVIKA_ZSTD
