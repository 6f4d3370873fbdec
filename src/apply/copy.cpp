// Backup, overwrite and restore of an extension folder, file by file and in place.
#include "apply/copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "build_settings.hpp"
#ifdef _WIN32
#include "base/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::apply {

namespace {

// Writes the whole file through the operating system: new files get perm less the umask,
// existing ones are truncated and keep their permission.
class WholeFileWriter final : public FS {
 public:
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override {
    return base::write_file(path, bytes, perm);
  }
};

// A relative "/"-separated path under base, in the platform's form.
std::string under(std::string_view base, std::string_view rel) {
  return base::join_host({base, rel});
}

// Lists the regular files below dir (relative to it, prefixed by rel) in each folder's name
// order, without following links. Stops at the first error.
Result<void> walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  std::error_code ec;
  base::fs::directory_iterator it(base::path_of(dir), ec);
  if (ec) return base::fail(Error::os(ec, "open " + dir));
  std::vector<std::string> names;
  // A failed step ends the listing with ec set.
  for (const base::fs::directory_iterator end; it != end; it.increment(ec))
    names.push_back(base::text_of(it->path().filename()));
  if (ec) return base::fail(Error::os(ec, "readdir " + dir));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = under(dir, n);
    const std::string child = rel.empty() ? n : rel + "/" + n;
    const base::Kind kind = MORVIKA_TRY(base::kind_of(path));
    if (kind == base::Kind::directory) {
      MORVIKA_TRY(walk(path, child, out));
    } else if (kind == base::Kind::regular) {
      out.push_back(child);
    }
  }
  return {};
}

}  // namespace

FS& OSFS() {
  static WholeFileWriter w;
  return w;
}

FS& plainFS() {
  static WholeFileWriter w;
  return w;
}

const std::vector<std::string> lastFiles = {"sw-build.json", "manifest.json"};

std::string BackupDir(std::string_view dataDir, std::string_view folder) {
  const std::string key = base::to_lower(base::clean_host(folder));
  std::string name = base::sha256_hex(key).substr(0, 16);
  return base::join_host({dataDir, "backup", name});
}

FileList regularFiles(const std::string& root) {
  FileList list;
  if (auto r = walk(root, "", list.files); !r) list.err = r.error();
  std::sort(list.files.begin(), list.files.end());
  return list;
}

Result<void> copyFile(const std::string& source, const std::string& destination, FS& writer) {
  const std::string data = MORVIKA_TRY(base::read_file(source));
  unsigned perm = 0644;
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0) perm = (st.st_mode & 0777) | 0200;
  MORVIKA_TRY(base::make_dirs(base::parent_of(destination)));
  return writer.WriteFile(destination, data, perm);
}

Result<void> Backup(const std::string& folder, const std::string& slot) {
  // The copy is made beside the slot and takes its place only when complete. A partial
  // backup would still pass as usable (its manifest carries the marker), and a later rollback
  // from it would delete every file the copy missed; this way a failed backup leaves the
  // previous one as it was.
  const std::string fresh = slot + ".new";
  MORVIKA_TRY(base::remove_all(fresh));
  FileList list = regularFiles(folder);
  if (list.err) return base::fail(*list.err);
  for (const std::string& rel : list.files) {
    if (auto r = copyFile(under(folder, rel), under(fresh, rel), OSFS()); !r) {
      (void)base::remove_all(fresh);  // the error that matters is the copy's
      return base::fail(base::wrap("백업 " + rel, r.error()));
    }
  }
  MORVIKA_TRY(base::make_dirs(fresh));  // a folder without regular files
  MORVIKA_TRY(base::remove_all(slot));
  std::error_code ec;
  std::filesystem::rename(base::path_of(fresh), base::path_of(slot), ec);
  if (ec) return base::fail(Error::os(ec, "rename " + fresh + " " + slot));
  return {};
}

Result<void> Overwrite(const std::string& root, const std::string& folder, FS* writer) {
  FileList list = regularFiles(root);
  if (list.err) return base::fail(*list.err);
  FS& w = writer ? *writer : OSFS();
  auto copy = [&](const std::string& rel) -> Result<void> {
    if (auto r = copyFile(under(root, rel), under(folder, rel), w); !r) {
      return base::fail(base::wrap(rel, r.error()));
    }
    return {};
  };
  for (const std::string& rel : list.files) {
    if (std::find(lastFiles.begin(), lastFiles.end(), rel) != lastFiles.end()) continue;
    MORVIKA_TRY(copy(rel));
  }
  for (const std::string& rel : lastFiles) {
    if (std::find(list.files.begin(), list.files.end(), rel) != list.files.end()) {
      MORVIKA_TRY(copy(rel));
    }
  }
  return {};
}

Result<void> Restore(const std::string& slot, const std::string& folder) {
  auto manifest = base::read_file(under(slot, "manifest.json"));
  if (!manifest || manifest->find(settings::kExtensionMarker) == std::string::npos) {
    return base::fail(Error::of(Sentinel::no_backup));
  }
  FileList saved = regularFiles(slot);
  if (saved.err) return base::fail(*saved.err);
  const std::set<std::string> keep(saved.files.begin(), saved.files.end());
  std::vector<std::string> order = saved.files;
  std::stable_partition(order.begin(), order.end(),
                        [](const std::string& rel) { return rel != "manifest.json"; });

  std::optional<Error> first;
  for (const std::string& rel : order) {
    if (auto r = copyFile(under(slot, rel), under(folder, rel), plainFS()); !r && !first) {
      first = r.error();
    }
  }
  FileList current = regularFiles(folder);
  if (current.err && !first) first = current.err;
  for (const std::string& rel : current.files) {
    if (keep.contains(rel) || rel == "morvika-updater.json") continue;
    if (auto r = base::remove_if_exists(under(folder, rel)); !r && !first) first = r.error();
  }
  if (first) return base::fail(*first);
  return {};
}

Result<void> Rollback(const std::string& folder, std::string_view dataDir) {
  return Restore(BackupDir(dataDir, folder), folder);
}

}  // namespace morvika::apply
