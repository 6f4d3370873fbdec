// The release staged from its zip's index: local files with the right digest copied in, the
// missing entries fetched from the zip by ranges.
#include "stage/byranges.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "archive/patch.hpp"
#include "archive/zipindex.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"
#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "net/download.hpp"
#include "net/ranges.hpp"
#include "stage/stage.hpp"
#include "sys/fs.hpp"
#include "sys/tree.hpp"

namespace morvika::stage {

namespace {

// The largest index an updater fetches.
constexpr std::int64_t kIndexFileLimit = 8 << 20;
// Missing entries this close together in the zip are asked for as one range: the bytes
// between cost less than another part's headers.
constexpr std::uint64_t kGap = 512;

// Where each wanted digest can be read locally: files kept from an earlier run under kept
// (named by digest; one that no longer holds its digest is removed), then the files of the
// folders. Only files of a size some still-missing entry has are read.
std::map<std::string, std::string> localCopies(const std::vector<archive::IndexEntry>& entries,
                                               const std::vector<std::string>& folders,
                                               const std::string& kept) {
  std::set<std::string> wanted;
  std::map<std::uint64_t, std::size_t> open;  // size: how many wanted digests are not found
  for (const archive::IndexEntry& e : entries) {
    if (wanted.insert(e.sha256).second) ++open[static_cast<std::uint64_t>(e.size)];
  }
  std::map<std::string, std::string> found;
  const auto consider = [&](const std::string& path, const std::string* named) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(sys::path_of(path), ec);
    if (ec || !open.contains(size)) return;
    const auto digest = sys::digest_file(path);
    if (!digest || (named && digest->sha256 != *named)) {
      if (named) (void)sys::remove_if_exists(path);
      return;
    }
    if (wanted.contains(digest->sha256) && found.emplace(digest->sha256, path).second &&
        --open[size] == 0) {
      open.erase(size);
    }
  };

  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(sys::path_of(kept), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = sys::text_of(it->path().filename());
    if (wanted.contains(name) && !found.contains(name)) {
      consider(sys::text_of(it->path()), &name);
    }
  }
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    if (!seen.insert(folder).second) continue;
    sys::TreeEntries tree;
    (void)sys::list_tree(folder, tree);  // what could not be listed is fetched
    for (const std::string& rel : tree.files) {
      if (found.size() == wanted.size()) return found;
      consider(archive::hostPath(folder, rel), nullptr);
    }
  }
  return found;
}

}  // namespace

Result<RangeStaged> stageByRanges(std::stop_token stop, const net::Transfer& transfer,
                                  const feed::ExtRelease& release,
                                  const std::vector<std::string>& folders,
                                  const std::string& staging, const std::string& kept,
                                  const Resolve& resolve) {
  const feed::IndexRef& ref = release.Index;
  if (ref.File.empty()) return base::fail(Error("the release offers no index"));
  if (release.Tree.size() != 64) return base::fail(Error("the release names no tree digest"));
  if (ref.Size <= 0 || ref.Size > kIndexFileLimit || ref.Sha256.size() != 64) {
    return base::fail(Error("the index is described badly"));
  }

  // The index, checked against the signed document before anything of it is used.
  const std::string indexFile = base::join_host({staging, "ext.index"});
  {
    const std::string address = MORVIKA_TRY(resolve(ref.File));
    if (auto got = net::DownloadLimit(stop, transfer, address, ref.Sha256, indexFile, ref.Size);
        !got) {
      if (net::NotYetAvailable(got.error()))
        return base::fail(Error("index: " + got.error().text()));
      if (base::is(got.error(), Sentinel::network) || stop.stop_requested()) {
        return base::fail(base::wrapw(Sentinel::network, got.error()));
      }
      return base::fail(base::wrap("index", got.error()));
    }
  }
  const std::string indexBytes = MORVIKA_TRY(sys::read_file(indexFile));
  (void)sys::remove_file(indexFile);
  const archive::ZipIndex index =
      MORVIKA_TRY(archive::readIndex(indexBytes, archive::kUnpackBudget));
  if (index.zipSha256 != base::to_lower(base::trim_space(release.Sha256)) ||
      index.zipSize > kReleaseDownloadLimit ||
      (release.Size > 0 && release.Size != index.zipSize)) {
    return base::fail(Error("the index describes another zip"));
  }
  {
    std::vector<archive::TreeFile> tree;
    tree.reserve(index.entries.size());
    for (const archive::IndexEntry& e : index.entries)
      tree.push_back({e.path, e.size, e.sha256});
    if (archive::treeDigest(std::move(tree)) != release.Tree) {
      return base::fail(Error("the index's files are not the release's"));
    }
  }

  // What no folder holds, one entry for each digest, in the zip's order.
  std::map<std::string, std::string> source = localCopies(index.entries, folders, kept);
  std::vector<const archive::IndexEntry*> missing;
  std::uint64_t missingBytes = 0;
  {
    std::set<std::string_view> asked;
    for (const archive::IndexEntry& e : index.entries) {
      if (source.contains(e.sha256) || !asked.insert(e.sha256).second) continue;
      missing.push_back(&e);
      missingBytes += e.end() - e.offset;
    }
  }
  std::sort(missing.begin(), missing.end(),
            [](const archive::IndexEntry* a, const archive::IndexEntry* b) {
              return a->offset < b->offset;
            });
  if (missingBytes * 2 > static_cast<std::uint64_t>(index.zipSize)) {
    return base::fail(
        Error(fmt::format("{} of {} files missing, {} of {} bytes: more than half the zip",
                          missing.size(), index.entries.size(), missingBytes, index.zipSize)));
  }

  RangeStaged staged;
  staged.files = index.entries.size();
  staged.fetched = missing.size();
  if (!missing.empty()) {
    std::vector<net::Span> spans;
    for (const archive::IndexEntry* e : missing)
      spans.push_back({e->offset, e->end()});
    if (auto made = sys::make_dirs(kept); !made) {
      return base::fail(base::wrapw(Sentinel::write, made.error()));
    }
    const std::string address = MORVIKA_TRY(resolve(release.File));
    // Each span holds one or more whole entries, neighbours in the zip.
    const auto got = [&](const net::Span& span, std::string_view bytes) -> Result<void> {
      auto it = std::lower_bound(
          missing.begin(), missing.end(), span.first,
          [](const archive::IndexEntry* e, std::uint64_t at) { return e->offset < at; });
      for (; it != missing.end() && (*it)->end() <= span.end; ++it) {
        const archive::IndexEntry& e = **it;
        const std::string file = MORVIKA_TRY(
            archive::entryFile(e, index.root,
                               bytes.substr(static_cast<std::size_t>(e.offset - span.first),
                                            static_cast<std::size_t>(e.end() - e.offset))));
        // Named by its digest only once whole: a run cut while writing leaves no half file.
        const std::string path = base::join_host({kept, e.sha256});
        const std::string part = path + ".part";
        std::error_code ec;
        if (auto w = sys::write_file(part, file); !w) {
          return base::fail(base::wrapw(Sentinel::write, w.error()));
        }
        std::filesystem::rename(sys::path_of(part), sys::path_of(path), ec);
        if (ec) return base::fail(base::wrapw(Sentinel::write, Error::os(ec, "rename " + part)));
        source[e.sha256] = path;
      }
      return {};
    };
    MORVIKA_TRY(net::fetchRanges(stop, transfer, address, static_cast<std::uint64_t>(index.zipSize),
                                 net::coalesce(std::move(spans), kGap), got, staged.wire));
  }

  // Every file copied in and checked once more: a folder's file may have changed since.
  staged.root = base::join_host({staging, "x", index.root});
  std::string made;
  for (const archive::IndexEntry& e : index.entries) {
    const auto from = source.find(e.sha256);
    if (from == source.end()) {
      return base::fail(Error(fmt::format("no bytes for {}", base::quote(e.path))));
    }
    auto bytes = sys::read_file(from->second, static_cast<std::size_t>(e.size) + 1);
    if (!bytes || static_cast<std::int64_t>(bytes->size()) != e.size ||
        base::sha256_hex(*bytes) != e.sha256) {
      return base::fail(
          Error(fmt::format("{} changed while the release was staged", base::quote(from->second))));
    }
    const std::string target = archive::hostPath(staged.root, e.path);
    if (std::string parent = sys::parent_of(target); parent != made) {
      if (auto m = sys::make_dirs(parent); !m) {
        return base::fail(base::wrapw(Sentinel::write, m.error()));
      }
      made = std::move(parent);
    }
    if (auto w = sys::write_file(target, *bytes); !w) {
      return base::fail(base::wrapw(Sentinel::write, w.error()));
    }
  }
  return staged;
}

}  // namespace morvika::stage
