// The patch from one release to the next, and the digest of a release tree.
//
// A patch file is "MVKPATCH1\n", the length of its compressed header in decimal digits and
// "\n", the header (JSON, one zstd frame), then the data of its files one after the other.
// The header names the versions, the extension root and every file of the new release in
// order: its path under the root and how it is made. "keep": the old file at "source" (the
// same path when absent) as it is, checked by the digest of the whole tree; "delta": the
// data is a zstd frame made against the old file at "source", whose SHA-256 is "base";
// "new": the data is a zstd frame of the whole file. The last two give the file's size and
// SHA-256 and the length of their data. The files of the old release that the new one lacks
// are listed under "removed".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvika::archive {

inline constexpr std::string_view kPatchMagic = "MVKPATCH1\n";
// The most a patch's header may inflate to.
inline constexpr std::int64_t kPatchHeaderLimit = 16 << 20;

// One file of a release tree: its path under the extension root ("/" between names).
struct TreeFile {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
};

// A path under a release root as a patch or an index may name it: relative, "/" between
// names that are neither empty, "." nor "..", and nothing badName refuses.
bool safePath(std::string_view p);

// The bytes of one zstd frame, made against prefix (empty: none), at most limit of them; what
// names the data in errors.
Result<std::string> unzstd(std::string_view data, std::string_view prefix, std::int64_t limit,
                           std::string_view what);

// The file at rel ("/" between names) under root, in the host's form.
std::string hostPath(const std::string& root, std::string_view rel);

// The SHA-256 of the lines "path\tsize\tsha256\n" of every file, sorted by path (bytewise).
std::string treeDigest(std::vector<TreeFile> files);

// The files under root (regular files only, links skipped), with their digests.
Result<std::vector<TreeFile>> readTree(const std::string& root);

struct PatchFile {
  std::string path, sha256, op, source, base;
  std::int64_t size = 0, data = 0;
};

struct PatchHeader {
  std::string from, to, root;
  std::vector<PatchFile> files;
  std::vector<std::string> removed;
};

// The header as the patch carries it, before compression.
std::string patchHeaderJson(const PatchHeader& header);

// The header of a patch file's bytes, and in data the data of each file (views into bytes).
Result<PatchHeader> decodePatch(std::string_view bytes, std::vector<std::string_view>& data);

// Applies the patch file at patch to the old extension root oldRoot and writes the new
// release under staging/<root>, which it returns. Fails (verify) on anything the patch does
// not hold as its header says, a name that could leave the root, an old file that is not
// the one the patch was made against, data that inflates to other bytes or past its size,
// more than budget bytes in all, and a tree whose digest is not tree; staging then holds
// whatever was written so far. removed, when given, receives the header's list of the old
// release's files that the new one lacks (as the patch names them: unchecked).
Result<std::string> applyPatch(const std::string& patch, const std::string& oldRoot,
                               const std::string& staging, std::string_view tree,
                               std::int64_t budget, std::vector<std::string>* removed = nullptr);

}  // namespace morvika::archive
