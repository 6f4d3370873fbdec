/*
 * Builds a patch from two unpacked release trees. Both trees are read and the new one is sorted by
 * path. Old files are indexed by path and by digest, and each new file becomes a keep, delta or
 * new entry with its compressed data. Old paths that the new tree lacks are listed as removed.
 * EncodePatch then compresses the header JSON and appends the data in entry order, the layout
 * decodePatch reads.
 */
#include "archive/patchmake.hpp"
// Patches are written zstd-compressed: only a build with zstd (the release tool's, never the
// Windows program) has the writers.
#ifdef MORVIKA_ZSTD

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/sha256.hpp"
#include "sys/fs.hpp"

namespace morvika::archive {

namespace {

constexpr int kLevel = 15;

// now as one zstd frame, made against old (long-distance matching over a window that holds
// both) or alone when old is empty.
Result<std::string> compress(std::string_view old, std::string_view now) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!c) return base::fail(Error("zstd: out of memory"));
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, kLevel);
  if (!old.empty()) {
    // The window spans old and new together so every byte of the prefix stays reachable. For
    // example, 3000 old and 2000 new bytes give 5000, bit_width 13, an 8 KiB window, the same
    // bound unzstd allows for that limit and prefix. The log is clamped to 10..27.
    const auto span = static_cast<std::uint64_t>(old.size() + now.size());
    const int log = std::clamp(static_cast<int>(std::bit_width(span)), 10, 27);
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, log);
    ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
    // The prefix applies only to the next compression on this context, which is the one call
    // below.
    ZSTD_CCtx_refPrefix(c.get(), old.data(), old.size());
  }
  std::string out(ZSTD_compressBound(now.size()), '\0');
  const std::size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), now.data(), now.size());
  if (ZSTD_isError(n)) return base::fail(Error(fmt::format("zstd: {}", ZSTD_getErrorName(n))));
  out.resize(n);
  return out;
}

}  // namespace

Result<std::string> EncodePatch(const archive::PatchHeader& header,
                                const std::vector<std::string>& data) {
  // The header goes through the same compress with no prefix; its packed length is written in
  // decimal before "\n", as decodePatch expects.
  const std::string packed = MORVIKA_TRY(compress("", archive::patchHeaderJson(header)));
  std::string out = fmt::format("{}{}\n{}", archive::kPatchMagic, packed.size(), packed);
  // data must be in header.files order, and each piece's length must equal its entry's data field,
  // or decodePatch will slice it wrongly.
  for (const std::string& d : data)
    out += d;
  return out;
}

Result<std::string> MakePatch(const std::string& oldRoot, const std::string& newRoot,
                              std::string_view from, std::string_view to, std::string_view root) {
  const std::vector<archive::TreeFile> oldTree = MORVIKA_TRY(archive::readTree(oldRoot));
  std::vector<archive::TreeFile> newTree = MORVIKA_TRY(archive::readTree(newRoot));
  // Sorting by path orders the header's entries and is required by the binary_search over newTree
  // below.
  std::sort(newTree.begin(), newTree.end(),
            [](const archive::TreeFile& a, const archive::TreeFile& b) { return a.path < b.path; });
  std::map<std::string, const archive::TreeFile*> byPath, byDigest;
  for (const archive::TreeFile& f : oldTree) {
    byPath[f.path] = &f;
    // emplace keeps the first old file seen with a given digest, so duplicate contents map to
    // whichever readTree returned first.
    byDigest.emplace(f.sha256, &f);
  }

  archive::PatchHeader h{std::string(from), std::string(to), std::string(root), {}, {}};
  std::vector<std::string> data;
  for (const archive::TreeFile& f : newTree) {
    archive::PatchFile p{f.path, f.sha256, "", "", "", f.size, 0};
    std::string piece;
    if (const auto same = byDigest.find(f.sha256); same != byDigest.end()) {
      // The same bytes under this path or another: nothing travels.
      const auto here = byPath.find(f.path);
      p.op = "keep";
      // The same path is preferred when its bytes are unchanged; otherwise any old file with those
      // bytes is the source. In the test, deep/er/new-name.txt is kept from old-name.txt.
      p.source =
          here != byPath.end() && here->second->sha256 == f.sha256 ? f.path : same->second->path;
    } else {
      const std::string now = MORVIKA_TRY(sys::read_file(archive::hostPath(newRoot, f.path)));
      if (const auto here = byPath.find(f.path); here != byPath.end()) {
        // A file whose bytes changed but whose path still exists travels as a delta. base is the
        // old file's digest from readTree, which applyPatch checks before inflating.
        const std::string old = MORVIKA_TRY(sys::read_file(archive::hostPath(oldRoot, f.path)));
        p.op = "delta";
        p.source = f.path;
        p.base = here->second->sha256;
        piece = MORVIKA_TRY(compress(old, now));
      } else {
        p.op = "new";
        piece = MORVIKA_TRY(compress("", now));
      }
    }
    // Kept entries have an empty piece, so their data length is 0, as applyPatch requires.
    p.data = static_cast<std::int64_t>(piece.size());
    h.files.push_back(std::move(p));
    data.push_back(std::move(piece));
  }
  for (const archive::TreeFile& f : oldTree) {
    // Only the path is compared, so a file moved away from its old path also appears as removed,
    // even when its bytes are kept elsewhere.
    if (!std::binary_search(newTree.begin(), newTree.end(), f,
                            [](const archive::TreeFile& a, const archive::TreeFile& b) {
                              return a.path < b.path;
                            })) {
      h.removed.push_back(f.path);
    }
  }
  std::sort(h.removed.begin(), h.removed.end());
  return EncodePatch(h, data);
}

}  // namespace morvika::archive

#endif  // MORVIKA_ZSTD
