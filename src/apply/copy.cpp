// Backup, overwrite and restore of an extension folder, file by file. Nothing
// here writes through a link the folder holds: a link where a file or folder is to be
// written is removed (the link itself, never what it points to) and the entry is made anew.
#include "apply/copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "apply/version.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "build_settings.hpp"
#include "sys/durable.hpp"
#include "sys/fs.hpp"
#ifdef _WIN32
#include "sys/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::apply {

namespace {

// The operating system's writer: no link is ever written through.
class DurableWriter final : public FS {
 public:
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override {
    return sys::write_file_here(path, bytes, perm);
  }
  Result<void> Copy(const std::string& from, const std::string& path, unsigned perm) override {
    return sys::copy_file_here(from, path, perm);
  }
};

// A relative "/"-separated path under base, in the platform's form.
std::string under(std::string_view base, std::string_view rel) {
  return base::join_host({base, rel});
}

struct Entries {
  std::vector<std::string> files;  // regular files
  std::vector<std::string> links;  // links, whatever they point to; never descended
};

// Lists the regular files and links below dir (relative to it, prefixed by rel) in each
// folder's name order, without following links. Stops at the first error.
Result<void> walk(const std::string& dir, const std::string& rel, Entries& out) {
  std::error_code ec;
  sys::fs::directory_iterator it(sys::path_of(dir), ec);
  if (ec) return base::fail(Error::os(ec, "open " + dir));
  std::vector<std::string> names;
  // A failed step ends the listing with ec set.
  for (const sys::fs::directory_iterator end; it != end; it.increment(ec))
    names.push_back(sys::text_of(it->path().filename()));
  if (ec) return base::fail(Error::os(ec, "readdir " + dir));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string path = under(dir, n);
    const std::string child = rel.empty() ? n : rel + "/" + n;
    const sys::Kind kind = MORVIKA_TRY(sys::kind_of(path));
    if (kind == sys::Kind::directory) {
      MORVIKA_TRY(walk(path, child, out));
    } else if (kind == sys::Kind::regular) {
      out.files.push_back(child);
    } else if (kind == sys::Kind::link) {
      out.links.push_back(child);
    }
  }
  return {};
}

struct EntryList {
  Entries entries;
  std::optional<Error> err;
};

EntryList entriesOf(const std::string& root) {
  EntryList list;
  if (auto r = walk(root, "", list.entries); !r) list.err = r.error();
  std::sort(list.entries.files.begin(), list.entries.files.end());
  std::sort(list.entries.links.begin(), list.entries.links.end());
  return list;
}

// Makes room for an entry at folder/rel: every folder along the way that is a link is
// replaced by a real folder, and (unless keepLast) a link at the place itself is removed.
// Nothing a link points to is touched.
Result<void> clearWay(const std::string& folder, const std::string& rel, bool keepLast = false) {
  std::string so_far = folder;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    so_far = under(so_far, rel.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos && keepLast) return {};
    if (MORVIKA_TRY(sys::kind_of(so_far)) == sys::Kind::link) {
      MORVIKA_TRY(sys::remove_link(so_far));
    }
    if (slash == std::string::npos) return {};
    start = slash + 1;
  }
}

// A name beside path for a file on its way there, unique to this writer.
std::string besides(const std::string& path) {
  static std::mt19937_64 gen{std::random_device{}()};
  const std::string dir = sys::parent_of(path);
  const std::string name = sys::text_of(sys::path_of(path).filename());
  return under(dir, fmt::format(".{}.{:016x}.morvika-tmp", name, gen()));
}

// The folders a walk has made, so each is made once rather than once per file in it.
class Folders {
 public:
  Result<void> make(const std::string& dir) {
    if (made_.contains(dir)) return {};
    MORVIKA_TRY(sys::make_dirs(dir));
    made_.insert(dir);
    return {};
  }

 private:
  std::set<std::string> made_;
};

// The permission a copy of source gets: its nine bits with owner-write added.
unsigned permOf(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0) return (st.st_mode & 0777) | 0200;
  return 0644;
}

// Gives a file about to be renamed into place the permission its place asks for. Windows
// keeps no such bits beyond read-only, which a staged file never has.
bool setPerm(const std::string& path, unsigned perm) {
#ifdef _WIN32
  (void)path;
  (void)perm;
  return true;
#else
  return ::chmod(path.c_str(), perm) == 0;
#endif
}

// Puts the bytes of source at destination: written beside it and renamed over, so
// destination is always either the old file or the new one, whole, and the old file itself
// is never changed (a backup may share it). A destination that holds the bytes already is
// left alone, and an existing one keeps its permission. With move, source itself is renamed
// there when it can be. Where the rename is refused because another program holds the file
// open (Windows), the file is written in place instead, unless another name shares it.
Result<void> publishFile(const std::string& source, const std::string& destination, FS& w,
                         Folders& folders, bool move = false) {
  struct stat st {};
  const bool existing = ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (existing && sys::same_bytes(source, destination)) return {};
  const unsigned perm = existing ? (st.st_mode & 0777) : permOf(source);
  MORVIKA_TRY(folders.make(sys::parent_of(destination)));
  if (move && setPerm(source, perm) && w.Rename(source, destination)) return {};
  const std::string tmp = besides(destination);
  if (auto r = w.Copy(source, tmp, perm); !r) {
    (void)sys::remove_if_exists(tmp);  // the write's failure is the one that matters
    return r;
  }
  auto renamed = w.Rename(tmp, destination);
  if (renamed) return {};
  (void)sys::remove_if_exists(tmp);
  if (!base::is_permission(renamed.error()) || (existing && st.st_nlink > 1)) return renamed;
  return w.Copy(source, destination, perm);
}

// Copies the link at source as a link to destination.
Result<void> copyLink(const std::string& source, const std::string& destination) {
  const std::string target = MORVIKA_TRY(sys::read_link(source));
  std::error_code ec;
  const bool dir = sys::fs::is_directory(sys::path_of(source), ec);
  MORVIKA_TRY(sys::make_dirs(sys::parent_of(destination)));
  return sys::make_link(target, destination, dir);
}

// Puts the link of the slot back at destination, unless the same link is there already.
Result<void> restoreLink(const std::string& source, const std::string& destination) {
  const std::string target = MORVIKA_TRY(sys::read_link(source));
  switch (MORVIKA_TRY(sys::kind_of(destination))) {
    case sys::Kind::link:
      if (auto now = sys::read_link(destination); now && *now == target) return {};
      MORVIKA_TRY(sys::remove_link(destination));
      break;
    case sys::Kind::directory:
      MORVIKA_TRY(sys::remove_all(destination));
      break;
    case sys::Kind::missing:
      break;
    default:
      MORVIKA_TRY(sys::remove_file(destination));
      break;
  }
  return copyLink(source, destination);
}

}  // namespace

Result<void> SettleSlot(const std::string& slot) {
  const std::string old = slot + ".old";
  if (MORVIKA_TRY(sys::kind_of(slot)) == sys::Kind::missing &&
      MORVIKA_TRY(sys::kind_of(old)) == sys::Kind::directory) {
    MORVIKA_TRY(sys::rename_over(old, slot));
  }
  return sys::remove_all(old);
}

Result<void> FS::Rename(const std::string& from, const std::string& to) {
  return sys::rename_over(from, to);
}

Result<void> FS::Sync(const std::string& path) {
  if (MORVIKA_TRY(sys::kind_of(path)) == sys::Kind::directory) return sys::sync_tree(path);
  return sys::sync_path(path);
}

Result<void> FS::SyncEntries(const std::string& dir) {
  return sys::sync_path(dir);
}

Result<void> FS::Copy(const std::string& from, const std::string& path, unsigned perm) {
  const std::string data = MORVIKA_TRY(sys::read_file(from));
  return WriteFile(path, data, perm);
}

Result<void> FS::Link(const std::string& from, const std::string& path) {
  return sys::hard_link(from, path);
}

FS& OSFS() {
  static DurableWriter w;
  return w;
}

FS& plainFS() {
  static DurableWriter w;
  return w;
}

const std::vector<std::string> lastFiles = {"sw-build.json", "manifest.json"};

std::string BackupDir(std::string_view dataDir, std::string_view folder, std::string_view goos) {
  std::string key = base::clean_host(folder);
  if (goos == "windows" || goos == "darwin") key = base::to_lower(key);
  std::string name = base::sha256_hex(key).substr(0, 16);
  return base::join_host({dataDir, "backup", name});
}

FileList regularFiles(const std::string& root) {
  EntryList list = entriesOf(root);
  return FileList{std::move(list.entries.files), std::move(list.err)};
}

Result<void> copyFile(const std::string& source, const std::string& destination, FS& writer) {
  MORVIKA_TRY(sys::make_dirs(sys::parent_of(destination)));
  return writer.Copy(source, destination, permOf(source));
}

Result<void> Backup(const std::string& folder, const std::string& slot, FS* writer) {
  // The copy is made beside the slot, flushed, and only then takes the slot's place with two
  // renames (a crash between them is undone by SettleSlot). A partial backup would still
  // pass as usable, and a later rollback from it would delete every file the copy missed;
  // this way a failed or interrupted backup leaves the previous one as it was.
  FS& w = writer ? *writer : OSFS();
  MORVIKA_TRY(SettleSlot(slot));
  const std::string fresh = slot + ".new";
  MORVIKA_TRY(sys::remove_all(fresh));
  EntryList list = entriesOf(folder);
  if (list.err) return base::fail(*list.err);
  auto copied = [&]() -> Result<void> {
    Folders folders;
    bool linking = true;
    for (const std::string& rel : list.entries.files) {
      const std::string from = under(folder, rel);
      const std::string to = under(fresh, rel);
      auto r = folders.make(sys::parent_of(to));
      if (r && linking) {
        if (w.Link(from, to)) continue;
        linking = false;  // not here, or not across file systems: copies from now on
      }
      if (r) r = w.Copy(from, to, permOf(from));
      if (!r) return base::fail(base::wrap("백업 " + rel, r.error()));
    }
    // A link the system will not let us read or make again (a junction, or Windows without
    // the right to make symbolic links) stays out of the backup; a restore leaves a link it
    // has no copy of as it is, so the folder keeps it either way.
    for (const std::string& rel : list.entries.links)
      (void)copyLink(under(folder, rel), under(fresh, rel));
    MORVIKA_TRY(sys::make_dirs(fresh));  // a folder without regular files
    return w.Sync(fresh);
  }();
  if (!copied) {
    (void)sys::remove_all(fresh);  // the error that matters is the copy's
    return copied;
  }
  const std::string old = slot + ".old";
  if (MORVIKA_TRY(sys::kind_of(slot)) != sys::Kind::missing) MORVIKA_TRY(w.Rename(slot, old));
  MORVIKA_TRY(w.Rename(fresh, slot));
  MORVIKA_TRY(w.SyncEntries(sys::parent_of(slot)));
  return sys::remove_all(old);
}

Result<void> Overwrite(const std::string& root, const std::string& folder, FS* writer, bool move) {
  FileList list = regularFiles(root);
  if (list.err) return base::fail(*list.err);
  FS& w = writer ? *writer : OSFS();
  Folders folders;
  auto put = [&](const std::string& rel) -> Result<void> {
    auto r = clearWay(folder, rel);
    if (r) r = publishFile(under(root, rel), under(folder, rel), w, folders, move);
    if (!r) return base::fail(base::wrap(rel, r.error()));
    return {};
  };
  auto isLast = [](const std::string& rel) {
    return std::find(lastFiles.begin(), lastFiles.end(), rel) != lastFiles.end();
  };
  for (const std::string& rel : list.files) {
    if (!isLast(rel)) MORVIKA_TRY(put(rel));
  }
  // Everything else is on disk before the files that name the new version land, so they are
  // never seen naming files that are not whole.
  MORVIKA_TRY(w.Sync(folder));
  for (const std::string& rel : lastFiles) {
    if (std::binary_search(list.files.begin(), list.files.end(), rel)) MORVIKA_TRY(put(rel));
  }
  return w.Sync(folder);
}

bool Usable(const std::string& slot) {
  auto manifest = sys::read_file(under(slot, "manifest.json"), kManifestLimit);
  return manifest && manifest->find(settings::kExtensionMarker) != std::string::npos;
}

Result<void> Restore(const std::string& slot, const std::string& folder, FS* writer) {
  FS& w = writer ? *writer : plainFS();
  MORVIKA_TRY(SettleSlot(slot));
  if (!Usable(slot)) return base::fail(Error::of(Sentinel::no_backup));
  EntryList saved = entriesOf(slot);
  if (saved.err) return base::fail(*saved.err);
  const Entries& e = saved.entries;
  std::set<std::string> keep(e.files.begin(), e.files.end());
  keep.insert(e.links.begin(), e.links.end());

  std::optional<Error> first;
  auto note = [&](const Result<void>& r) {
    if (!r && !first) first = r.error();
  };
  for (const std::string& rel : e.links) {
    auto r = clearWay(folder, rel, true);
    if (r) r = restoreLink(under(slot, rel), under(folder, rel));
    note(r);
  }
  Folders folders;
  auto restoreFile = [&](const std::string& rel) {
    auto r = clearWay(folder, rel);
    if (r) r = publishFile(under(slot, rel), under(folder, rel), w, folders);
    note(r);
  };
  const bool hasManifest = std::binary_search(e.files.begin(), e.files.end(), "manifest.json");
  for (const std::string& rel : e.files) {
    if (rel != "manifest.json") restoreFile(rel);
  }
  if (hasManifest) {
    note(w.Sync(folder));
    restoreFile("manifest.json");
  }

  EntryList current = entriesOf(folder);
  if (current.err) note(base::fail(*current.err));
  auto drop = [&](const std::string& rel) {
    if (keep.contains(rel) || rel == "morvika-updater.json") return;
    note(sys::remove_if_exists(under(folder, rel)));
  };
  // Links are never dropped: a release holds none, so one the backup lacks was not made by
  // the update.
  for (const std::string& rel : current.entries.files)
    drop(rel);
  note(w.Sync(folder));
  if (first) return base::fail(*first);
  return {};
}

}  // namespace morvika::apply
