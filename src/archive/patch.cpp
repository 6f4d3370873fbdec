/*
 * Reads and applies release patches, and digests release trees. applyPatch reads the whole patch
 * and passes it to decodePatch. decodePatch checks the magic and the decimal length line, inflates
 * the header through unzstd, decodes its JSON, and slices the remaining bytes into one data view
 * per file. applyPatch then checks every entry before writing anything. For each file it loads the
 * old one, inflates the data with the old bytes as zstd prefix, and verifies size and SHA-256
 * before writing under staging. Finally it compares treeDigest of what it wrote with the expected
 * digest. unzstd bounds every inflation by its limit and checks the frame header before it
 * allocates anything.
 */
#include "archive/patch.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>
#ifdef MORVIKA_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#endif

#include "archive/extract.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"
#include "sys/fs.hpp"

namespace morvika::archive {

namespace {

namespace json = base::json;

// Every patch error is wrapped with Sentinel::verify and prefixed "patch:", so callers can tell a
// bad patch from a write failure.
Error bad(std::string_view what) {
  return base::wrapw(Sentinel::verify, fmt::format("patch: {}", what));
}

Result<PatchHeader> decodeHeader(std::string_view bytes) {
  PatchHeader h;
  // Decodes each element of the "files" array into a PatchFile, appending them in the order the
  // header lists them; applyPatch relies on that order to pair files with their data.
  const auto files = [&h](const json::Value& v) -> Result<void> {
    return v.elements([&h](const json::Value& item) -> Result<void> {
      PatchFile f;
      MORVIKA_TRY(json::decode_object(item, {{"path", json::into(f.path)},
                                             {"size", json::into(f.size)},
                                             {"sha256", json::into(f.sha256)},
                                             {"op", json::into(f.op)},
                                             {"source", json::into(f.source)},
                                             {"base", json::into(f.base)},
                                             {"data", json::into(f.data)}}));
      h.files.push_back(std::move(f));
      return {};
    });
  };
  auto r = json::decode(bytes, json::Trailing::reject,
                        {{"from", json::into(h.from)},
                         {"to", json::into(h.to)},
                         {"root", json::into(h.root)},
                         {"files", files},
                         {"removed", json::into(h.removed)}});
  // JSON errors are rewrapped as verify errors, like every other fault of the header.
  if (!r) return base::fail(bad(r.error().text()));
  return h;
}

// A zstd frame of the patch, its errors named as the patch's.
Result<std::string> patchData(std::string_view data, std::string_view prefix, std::int64_t limit,
                              std::string_view what) {
  auto r = unzstd(data, prefix, limit, what);
  if (!r) return base::fail(bad(r.error().text()));
  return r;
}

}  // namespace

// Splits p on '/' and refuses any empty or "." piece. For example, "lib/big.js" gives "lib" and
// "big.js" and passes, while "a//b", "/a", "a/" and "./a" each yield an empty or "." piece and
// fail. A backslash anywhere is refused outright, so a name cannot carry a Windows separator.
bool safePath(std::string_view p) {
  if (badName(p) || p.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view piece =
        p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == ".") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

#ifdef MORVIKA_ZSTD
// The largest window a frame that makes at most room bytes may ask for: the power of two
// above room, as the maker's tool chooses it, and never less than zstd's smallest (1 KiB).
int windowLogFor(std::uint64_t room) {
  // For example, a limit of 2000 with a 3000-byte prefix gives room 5000. bit_width is 13, so the
  // window is 8 KiB. A limit of 304 alone gives bit_width 9, which is clamped up to the minimum of
  // 10 (1 KiB).
  return std::clamp(static_cast<int>(std::bit_width(room)), ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}
#endif

}  // namespace

Result<std::string> unzstd(std::string_view data, std::string_view prefix, std::int64_t limit,
                           std::string_view what) {
#ifdef MORVIKA_ZSTD
  // The frame's own header is read before anything is allocated for it: a frame that names
  // more bytes than limit, or a window larger than the frame may use (what it makes and the
  // prefix it refers to), is refused here rather than trusted with the memory it asks for.
  ZSTD_frameHeader fh{};
  // ZSTD_getFrameHeader returns 0 when the header is complete, a positive count when data is too
  // short to hold it, or an error code.
  const std::size_t head = ZSTD_getFrameHeader(&fh, data.data(), data.size());
  // A complete header that belongs to a skippable frame is refused along with malformed data.
  if (ZSTD_isError(head) || (head == 0 && fh.frameType != ZSTD_frame)) {
    return base::fail(Error(fmt::format("{}: not a zstd frame", what)));
  }
  if (head != 0) return base::fail(Error(fmt::format("{}: data cut short", what)));
  // A frame that states its content size is refused early when that size is beyond limit; a frame
  // without a size is held to limit by the output room below.
  if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
      fh.frameContentSize > static_cast<unsigned long long>(limit)) {
    return base::fail(Error(fmt::format("{} inflates past its size", what)));
  }
  const int windowLog =
      windowLogFor(static_cast<std::uint64_t>(limit) + static_cast<std::uint64_t>(prefix.size()));
  // For example, with room 304 the bound is 1 KiB, so a frame asking for 2 KiB is refused. With a
  // further 1 KiB prefix, room becomes 1328, the bound becomes 2 KiB, and the same frame passes.
  if (fh.windowSize > (std::uint64_t{1} << windowLog)) {
    return base::fail(
        Error(fmt::format("{}: the frame asks for a window of {} bytes, more than "
                          "its {} bytes can use",
                          what, fh.windowSize, limit)));
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) return base::fail(Error("zstd: out of memory"));
  // zstd holds every later frame header to the same bound.
  ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, windowLog);
  // zstd uses the prefix in place, so its bytes must stay alive until the stream below is done.
  if (!prefix.empty()) ZSTD_DCtx_refPrefix(d.get(), prefix.data(), prefix.size());
  // One byte of room more than the limit shows data that inflates past it; a frame that
  // names a smaller size gets that much room (one that then holds more is refused below).
  auto room = static_cast<unsigned long long>(limit) + 1;
  // For example, with limit 2000 and a stated size of 1500, room becomes 1501 instead of 2001.
  if (fh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && fh.frameContentSize < room) {
    room = fh.frameContentSize + 1;
  }
  std::string out(static_cast<std::size_t>(room), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::size_t left = 1;
  // The loop stops when the input is used up, the output buffer is full, or zstd reports the frame
  // finished with 0.
  while (in.pos < in.size && o.pos < o.size) {
    left = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(left)) {
      return base::fail(Error(fmt::format("{}: {}", what, ZSTD_getErrorName(left))));
    }
    if (left == 0) break;
  }
  // Output that reached the extra byte means the frame holds more than limit. For example, with
  // limit 303 and 304 bytes of content, room is 304, it fills, and the frame is refused.
  if (o.pos > static_cast<std::size_t>(limit)) {
    return base::fail(Error(fmt::format("{} inflates past its size", what)));
  }
  // A nonzero left means the frame did not finish; unread input means bytes follow the frame, or
  // the output filled before the input was used.
  if (left != 0 || in.pos != in.size) {
    return base::fail(Error(fmt::format("{}: data cut short or followed by more", what)));
  }
  out.resize(o.pos);
  return out;
#else
  (void)data, (void)prefix, (void)limit, (void)what;
  // Without zstd every call fails, so no patch can be read in such a build.
  return base::fail(Error("this build reads no zstd data"));
#endif
}

std::string hostPath(const std::string& root, std::string_view rel) {
  std::string r(rel);
#ifdef _WIN32
  // Only the separators of rel change; root is passed to join_host as given.
  std::replace(r.begin(), r.end(), '/', '\\');
#endif
  return base::join_host({root, r});
}

// files is taken by value, so sorting here leaves the caller's order alone. Entries with the same
// path keep no set order, and each line is path, size and hex digest separated by tabs.
std::string treeDigest(std::vector<TreeFile> files) {
  std::sort(files.begin(), files.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
  base::Sha256 h;
  for (const TreeFile& f : files)
    h.update(fmt::format("{}\t{}\t{}\n", f.path, f.size, f.sha256));
  return h.hex();
}

// Files come in the directory iterator's order, not sorted; treeDigest and MakePatch sort them
// themselves. Every file is read whole into memory to hash it.
Result<std::vector<TreeFile>> readTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<TreeFile> out;
  std::error_code ec;
  const fs::path top = sys::path_of(root);
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_regular_file follows links, so a link to a regular file would pass the first test; the
    // second test skips it.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = sys::text_of(it->path());
    // A file that cannot be read fails the whole scan.
    const std::string bytes = MORVIKA_TRY(sys::read_file(path));
    std::string rel = sys::text_of(it->path().lexically_relative(top));
    // Relative paths always use '/', so a tree read on Windows digests the same as one read
    // elsewhere.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(
        {std::move(rel), static_cast<std::int64_t>(bytes.size()), base::sha256_hex(bytes)});
  }
  // An error from opening or advancing the iterator ends the loop and is reported here instead of
  // giving a partial tree.
  if (ec) return base::fail(Error::os(ec, "read folder " + root));
  return out;
}

std::string patchHeaderJson(const PatchHeader& h) {
  json::Out::Array files;
  for (const PatchFile& f : h.files) {
    json::Out::Object o{{"path", f.path}, {"op", f.op}};
    // source is written only when it differs from path; decodePatch restores an empty source to
    // path.
    if (!f.source.empty() && f.source != f.path) o.emplace_back("source", f.source);
    // A "keep" entry carries no size, sha256, base or data, so it decodes with data 0; applyPatch
    // requires exactly that, and checks kept files only through the tree digest.
    if (f.op != "keep") {
      o.emplace_back("size", f.size);
      o.emplace_back("sha256", f.sha256);
      if (!f.base.empty()) o.emplace_back("base", f.base);
      o.emplace_back("data", f.data);
    }
    files.emplace_back(std::move(o));
  }
  json::Out::Array removed;
  for (const std::string& r : h.removed)
    removed.emplace_back(r);
  return json::encode_indent(json::Out::Object{{"from", h.from},
                                               {"to", h.to},
                                               {"root", h.root},
                                               {"files", std::move(files)},
                                               {"removed", std::move(removed)}});
}

Result<PatchHeader> decodePatch(std::string_view bytes, std::vector<std::string_view>& data) {
  std::string_view rest(bytes);
  // The layout read here is the magic, then up to 10 decimal digits and "\n", then a compressed
  // header of that many bytes. For example, "MVKPATCH1\n1234\n" is followed by 1234 header bytes
  // and then the file data.
  if (!rest.starts_with(kPatchMagic)) return base::fail(bad("not a patch file"));
  rest.remove_prefix(kPatchMagic.size());
  const std::size_t eol = rest.find('\n');
  std::size_t headerLen = 0;
  // from_chars must consume every character before the newline. headerLen must fit in what follows
  // the newline, and since eol is a found position the subtraction cannot wrap.
  if (eol == std::string_view::npos || eol > 10 ||
      std::from_chars(rest.data(), rest.data() + eol, headerLen).ptr != rest.data() + eol ||
      headerLen > rest.size() - eol - 1) {
    return base::fail(bad("damaged header"));
  }
  const std::string header =
      MORVIKA_TRY(patchData(rest.substr(eol + 1, headerLen), "", kPatchHeaderLimit, "header"));
  PatchHeader h = MORVIKA_TRY(decodeHeader(header));
  rest.remove_prefix(eol + 1 + headerLen);
  // Data is sliced in header order, each file taking the next f.data bytes; the views point into
  // bytes, so they live only as long as it does.
  for (PatchFile& f : h.files) {
    if (f.source.empty()) f.source = f.path;
    if (f.data < 0 || f.data > static_cast<std::int64_t>(rest.size())) {
      return base::fail(bad(fmt::format("data of {} out of bounds", base::quote(f.path))));
    }
    data.push_back(rest.substr(0, static_cast<std::size_t>(f.data)));
    rest.remove_prefix(static_cast<std::size_t>(f.data));
  }
  // The listed lengths must use up the data exactly; leftover bytes make the patch invalid.
  if (!rest.empty()) return base::fail(bad("data beyond the listed files"));
  return h;
}

Result<std::string> applyPatch(const std::string& patch, const std::string& oldRoot,
                               const std::string& staging, std::string_view tree,
                               std::int64_t budget, std::vector<std::string>* removed) {
  const std::string bytes = MORVIKA_TRY(sys::read_file(patch));
  std::vector<std::string_view> data;
  const PatchHeader h = MORVIKA_TRY(decodePatch(bytes, data));
  // removed is filled before any check, so a caller gets the list even when the patch is later
  // refused.
  if (removed) *removed = h.removed;
  // h.root must be one of rootNames, so the staging folder name comes only from that list.
  if (std::find(rootNames.begin(), rootNames.end(), h.root) == rootNames.end()) {
    return base::fail(bad(fmt::format("unknown root {}", base::quote(h.root))));
  }

  // Every check that needs no file comes first: nothing is written for a malformed patch.
  std::set<std::string> paths;
  std::int64_t listed = 0;
  for (const PatchFile& f : h.files) {
    // Each path must pass safePath and appear only once; a repeat would let two entries write one
    // target.
    if (!safePath(f.path) || !paths.insert(f.path).second) {
      return base::fail(bad(fmt::format("bad or repeated name {}", base::quote(f.path))));
    }
    const bool keep = f.op == "keep";
    // op must be "keep", "delta" or "new", and source (already filled with path when absent) must
    // be safe. Every non-keep entry needs a 64-character sha256, and a delta also needs a
    // 64-character base.
    if ((!keep && f.op != "delta" && f.op != "new") || !safePath(f.source) ||
        (!keep && f.sha256.size() != 64) || (f.op == "delta" && f.base.size() != 64)) {
      return base::fail(bad(fmt::format("bad entry {}", base::quote(f.path))));
    }
    // The test is written as f.size > budget - listed rather than listed + f.size > budget, so the
    // sum cannot overflow. Kept entries decode with size 0, so only the running total below counts
    // their bytes.
    if (f.size < 0 || (keep && f.data != 0) || f.size > budget - listed) {
      return base::fail(bad(fmt::format("size or data of {} out of bounds", base::quote(f.path))));
    }
    listed += f.size;
  }

  const std::string root = base::join_host({staging, h.root});
  std::vector<TreeFile> written;
  written.reserve(h.files.size());
  // made holds the last parent folder created, so a run of files in one folder calls make_dirs
  // once.
  std::string made;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < h.files.size(); ++i) {
    const PatchFile& f = h.files[i];
    const std::string what = base::quote(f.path);
    std::string old;
    if (f.op != "new") {
      // Reads of old files are capped at the budget still left, so reading cannot go far past it
      // either.
      auto kept =
          sys::read_file(hostPath(oldRoot, f.source),
                         static_cast<std::size_t>(std::max<std::int64_t>(budget - total, 0)));
      if (!kept) {
        return base::fail(
            bad(fmt::format("old file {}: {}", base::quote(f.source), kept.error().text())));
      }
      old = std::move(*kept);
      if (f.op == "delta" && base::sha256_hex(old) != f.base) {
        return base::fail(bad(fmt::format("old file {} is not the one the patch starts from",
                                          base::quote(f.source))));
      }
    }
    // For a "new" entry old is empty, so unzstd gets no prefix; for a "delta" the old bytes are
    // the prefix the frame was made against.
    std::string now =
        f.op == "keep" ? std::move(old) : MORVIKA_TRY(patchData(data[i], old, f.size, what));
    const std::string digest = base::sha256_hex(now);
    // Inflated data must match the listed size and SHA-256 exactly; kept files skip this test and
    // rely on the tree digest.
    if (f.op != "keep" && (static_cast<std::int64_t>(now.size()) != f.size || digest != f.sha256)) {
      return base::fail(bad(fmt::format("{} comes out other than listed", what)));
    }
    total += static_cast<std::int64_t>(now.size());
    // total counts kept files too, which the listed check above could not see.
    if (total > budget) return base::fail(bad("the release is larger than allowed"));
    const std::string target = hostPath(root, f.path);
    if (std::string parent = sys::parent_of(target); parent != made) {
      if (auto m = sys::make_dirs(parent); !m) {
        return base::fail(base::wrapw(Sentinel::write, m.error()));
      }
      made = std::move(parent);
    }
    if (auto w = sys::write_file(target, now); !w) {
      return base::fail(base::wrapw(Sentinel::write, w.error()));
    }
    // Kept files are checked by the digest of the whole tree.
    written.push_back({f.path, static_cast<std::int64_t>(now.size()), digest});
  }
  // The digest covers every written path, size and hash, so a changed kept file, or a tree that
  // differs from the release in any entry, is refused here.
  if (treeDigest(std::move(written)) != tree) {
    return base::fail(bad("the staged tree is not the release"));
  }
  return root;
}

}  // namespace morvika::archive
