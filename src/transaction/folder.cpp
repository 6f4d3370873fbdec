// Backup, overwrite and restore of an extension folder, file by file. Nothing
// here writes through a link the folder holds: a link where a file or folder is to be
// written is removed (the link itself, never what it points to) and the entry is made anew.
#include "transaction/folder.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "archive/patch.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "build_settings.hpp"
#include "extcheck/version.hpp"
#include "sys/durable.hpp"
#include "sys/fs.hpp"
#include "sys/tree.hpp"

namespace morvika::transaction {

namespace {

// A relative "/"-separated path under base, in the platform's form.
std::string under(std::string_view base, std::string_view rel) {
  return base::join_host({base, rel});
}

using Entries = sys::TreeEntries;

struct EntryList {
  Entries entries;
  std::optional<Error> err;
};

// The regular files and links below root, each list byte-wise sorted.
EntryList entriesOf(const std::string& root) {
  EntryList list;
  if (auto r = sys::list_tree(root, list.entries); !r) list.err = r.error();
  std::sort(list.entries.files.begin(), list.entries.files.end());
  std::sort(list.entries.links.begin(), list.entries.links.end());
  return list;
}

// The folders a walk writes into below folder. Each is looked at once: a link in its place is
// removed (the link itself, never what it points to) and a real folder made, a missing one is
// made, and a folder is taken as it is, so the files of one folder cost no further look-up of
// the way to them. Nothing else writes into the folder while a walk runs.
class Way {
 public:
  explicit Way(std::string folder) : folder_(std::move(folder)) {}

  // Readies the folders above the relative path rel.
  Result<void> clear(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return ready(slash == std::string::npos ? std::string() : rel.substr(0, slash));
  }

 private:
  Result<void> ready(const std::string& dir) {
    if (ready_.contains(dir)) return {};
    if (dir.empty()) {
      MORVIKA_TRY(sys::make_dirs(folder_));  // the folder itself may be a link, and stays one
    } else {
      const std::size_t slash = dir.rfind('/');
      MORVIKA_TRY(ready(slash == std::string::npos ? std::string() : dir.substr(0, slash)));
      const std::string path = under(folder_, dir);
      const sys::Kind kind = MORVIKA_TRY(sys::kind_of(path));
      if (kind == sys::Kind::link) MORVIKA_TRY(sys::remove_link(path));
      // Anything but a folder: made, or refused as no folder.
      if (kind != sys::Kind::directory) MORVIKA_TRY(sys::make_dirs(path));
    }
    ready_.insert(dir);
    return {};
  }

  std::string folder_;
  std::set<std::string> ready_;
};

// A name beside path for a file on its way there, unique to this writer.
std::string besides(const std::string& path) {
  static std::mt19937_64 gen{std::random_device{}()};
  const std::string dir = sys::parent_of(path);
  const std::string name = sys::text_of(sys::path_of(path).filename());
  return under(dir, fmt::format(".{}.{:016x}.morvika-tmp", name, gen()));
}

// Whether the file at rel is one that besides named: ".<name>.<16 hex digits>.morvika-tmp".
bool onItsWay(std::string_view rel) {
  const std::string_view name = rel.substr(rel.rfind('/') + 1);
  constexpr std::string_view suffix = ".morvika-tmp";
  if (!name.starts_with('.') || !name.ends_with(suffix) || name.size() < 1 + 2 + 16 + suffix.size())
    return false;
  const std::string_view hex = name.substr(name.size() - suffix.size() - 16, 16);
  return name[name.size() - suffix.size() - 17] == '.' &&
         hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The folders a walk into a new tree has made, so each is made once rather than once per
// file in it.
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
  if (auto st = sys::stat_of(source, true); st && *st) return ((*st)->perm & 0777) | 0200;
  return 0644;
}

// Looks at what is at path without following a link, into st; a link there is removed (the
// link itself, never what it points to) and counts as nothing. False when nothing is there.
Result<bool> placeOf(const std::string& path, sys::Stat& st) {
  const std::optional<sys::Stat> found = MORVIKA_TRY(sys::stat_of(path, false));
  if (!found) return false;
  if (found->kind != sys::Kind::link) {
    st = *found;
    return true;
  }
  MORVIKA_TRY(sys::remove_link(path));
  return false;
}

// How publishFile puts a file in place: a copy of the source, the source itself (renamed),
// or a second name of the source.
enum class Put { copy, move, link };

// Puts the bytes of source at destination: written beside it and renamed over, so
// destination is always either the old file or the new one, whole, and the old file itself
// is never changed (a backup may share it). A destination that holds the bytes already is
// left alone, and an existing one keeps its permission; a link there is removed first (the
// link itself). The folders above destination are ready. With Put::move source itself is
// renamed there when it can be; with Put::link the file beside is a second name of source
// where the system makes one (no room needed for the bytes). Where the rename is refused
// because another program holds the file open (Windows), the file is written in place
// instead, unless another name shares it.
Result<void> publishFile(const std::string& source, const std::string& destination, sys::Files& w,
                         Put how = Put::copy) {
  sys::Stat st;
  const bool existing = MORVIKA_TRY(placeOf(destination, st)) && st.kind == sys::Kind::regular;
  if (existing && sys::same_bytes(source, destination)) return {};
  const unsigned perm = existing ? (st.perm & 0777) : permOf(source);
  // A file about to be renamed into place gets the permission its place asks for.
  if (how == Put::move && sys::set_perm(source, perm) && w.Rename(source, destination)) return {};
  const std::string tmp = besides(destination);
  // A second name carries the slot's own permission, which is the file's as it was backed up.
  const bool linked = how == Put::link && w.Link(source, tmp);
  if (!linked) {
    if (auto r = w.Copy(source, tmp, perm); !r) {
      (void)sys::remove_if_exists(tmp);  // the write's failure is the one that matters
      return r;
    }
  }
  auto renamed = w.Rename(tmp, destination);
  if (renamed) return {};
  (void)sys::remove_if_exists(tmp);
  if (!base::is_permission(renamed.error()) || (existing && st.links > 1)) return renamed;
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

Result<void> copyFile(const std::string& source, const std::string& destination,
                      sys::Files& writer) {
  MORVIKA_TRY(sys::make_dirs(sys::parent_of(destination)));
  return writer.Copy(source, destination, permOf(source));
}

namespace {

constexpr std::size_t kIndexLimit = 64 * 1024 * 1024;

base::json::Out sumsOut(const Sums& sums) {
  base::json::Out::Object o;
  for (const auto& [rel, d] : sums) {
    o.emplace_back(rel, base::json::Out(base::json::Out::Object{
                            {"size", static_cast<std::int64_t>(d.size)}, {"sha256", d.sha256}}));
  }
  return base::json::Out(std::move(o));
}

base::json::Setter intoSums(Sums& out) {
  namespace json = base::json;
  return [&out](const json::Value& v) -> Result<void> {
    return v.members([&out](std::string_view rel, const json::Value& each) -> Result<void> {
      std::int64_t size = -1;
      sys::Digest d;
      MORVIKA_TRY(json::decode_object(
          each, {{"size", json::into(size)}, {"sha256", json::into(d.sha256)}}));
      if (size < 0 || d.sha256.size() != 64) return base::fail(Error("bad entry"));
      d.size = static_cast<std::uint64_t>(size);
      out[std::string(rel)] = std::move(d);
      return {};
    });
  };
}

// The sums of files (relative to root).
Result<Sums> sumsOf(const std::string& root, const std::vector<std::string>& files) {
  Sums out;
  for (const std::string& rel : files)
    out[rel] = MORVIKA_TRY(sys::digest_file(under(root, rel)));
  return out;
}

bool isStatus(std::string_view rel) {
  return rel == "morvika-updater.json";
}

// The first name of the index that is not a plain relative name inside the folder (the rule
// for the names of a release), if any. The index is read from disk, where a damaged disk, a
// person or another program may have changed it: a name such as "../x" would make a restore
// write outside the folder.
std::optional<std::string> outsideName(const SlotIndex& index) {
  for (const Sums* sums : {&index.files, &index.release}) {
    for (const auto& [rel, sum] : *sums) {
      if (!archive::safePath(rel)) return rel;
    }
  }
  return std::nullopt;
}

// Whether the file at rel in folder is no longer what the update wrote there (want): the
// person changed it since, or it cannot be read to tell.
bool changedSince(const std::string& folder, const std::string& rel, const sys::Digest& want) {
  auto got = sys::digest_file(under(folder, rel));
  return !got || *got != want;
}

}  // namespace

Result<SlotIndex> ReadIndex(const std::string& slot) {
  const std::string path = under(slot, kSlotIndex);
  const std::string bytes = MORVIKA_TRY(sys::read_file(path, kIndexLimit));
  SlotIndex index;
  auto decoded = base::json::decode(bytes, base::json::Trailing::reject,
                                    {{"id", base::json::into(index.id)},
                                     {"files", intoSums(index.files)},
                                     {"release", intoSums(index.release)},
                                     {"owned", intoSums(index.owned)}});
  if (!decoded) return base::fail(base::wrap(path, decoded.error()));
  return index;
}

Result<void> Check(const std::string& slot, const SlotIndex& index) {
  if (auto bad = outsideName(index)) {
    return base::fail(
        Error(fmt::format("백업 목록의 {}은(는) 폴더 안의 이름이 아닙니다", base::quote(*bad))));
  }
  for (const auto& [rel, want] : index.files) {
    if (isStatus(rel)) continue;  // the program's own record, rewritten by every run
    auto got = sys::digest_file(under(slot, rel));
    if (!got || *got != want) {
      return base::fail(Error(fmt::format("백업의 {}이(가) 백업한 뒤에 바뀌었습니다", rel)));
    }
  }
  return {};
}

bool Holds(const std::string& folder, const Sums& sums) {
  for (const auto& [rel, want] : sums) {
    if (!archive::safePath(rel)) return false;
    if (isStatus(rel)) continue;
    auto got = sys::digest_file(under(folder, rel));
    if (!got || *got != want) return false;
  }
  return true;
}

Result<Sums> SumsOf(const std::string& root) {
  FileList files = regularFiles(root);
  if (files.err) return base::fail(*files.err);
  return sumsOf(root, files.files);
}

Result<void> Backup(const std::string& folder, const std::string& slot, sys::Files* writer,
                    const Sums& release, const Sums& known) {
  // The copy is made beside the slot, flushed, and only then takes the slot's place with two
  // renames (a crash between them is undone by SettleSlot). A partial backup would still
  // pass as usable, and a later rollback from it would delete every file the copy missed;
  // this way a failed or interrupted backup leaves the previous one as it was.
  sys::Files& w = writer ? *writer : sys::os_files();
  MORVIKA_TRY(SettleSlot(slot));
  const std::string fresh = slot + ".new";
  MORVIKA_TRY(sys::remove_all(fresh));
  EntryList list = entriesOf(folder);
  if (list.err) return base::fail(*list.err);
  std::erase(list.entries.files, std::string(kSlotIndex));
  // A name no release can hold (a ":" or a control character, allowed by some systems) is
  // the person's own file: no update writes it, so a restore has nothing to put back there
  // and leaves it as it is. The index holds only names a restore may write.
  std::erase_if(list.entries.files, [](const std::string& rel) { return !archive::safePath(rel); });
  SlotIndex index;
  index.id = MORVIKA_TRY(sys::identity_of(folder));
  index.release = release;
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
    // The sums are taken from the slot's names, after the copy: they are what a restore gives.
    index.files = MORVIKA_TRY(sumsOf(fresh, list.entries.files));
    for (const auto& [rel, sum] : index.files) {
      if (auto k = known.find(rel); k != known.end() && k->second == sum) index.owned[rel] = sum;
    }
    // A link the system will not let us read or make again (a junction, or Windows without
    // the right to make symbolic links) stays out of the backup; a restore leaves a link it
    // has no copy of as it is, so the folder keeps it either way.
    for (const std::string& rel : list.entries.links)
      (void)copyLink(under(folder, rel), under(fresh, rel));
    MORVIKA_TRY(sys::make_dirs(fresh));  // a folder without regular files
    const std::string text = base::json::encode_indent(
        base::json::Out(base::json::Out::Object{{"schema", 1},
                                                {"id", index.id},
                                                {"files", sumsOut(index.files)},
                                                {"release", sumsOut(index.release)},
                                                {"owned", sumsOut(index.owned)}}));
    MORVIKA_TRY(w.WriteFile(under(fresh, kSlotIndex), text, 0644));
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

Result<void> Overwrite(const std::string& root, const std::string& folder, sys::Files* writer,
                       bool move, const std::vector<std::string>& drop) {
  FileList list = regularFiles(root);
  if (list.err) return base::fail(*list.err);
  sys::Files& w = writer ? *writer : sys::os_files();
  Way way(folder);
  auto put = [&](const std::string& rel) -> Result<void> {
    auto r = way.clear(rel);
    if (r) r = publishFile(under(root, rel), under(folder, rel), w, move ? Put::move : Put::copy);
    if (!r) return base::fail(base::wrap(rel, r.error()));
    return {};
  };
  auto isLast = [](const std::string& rel) {
    return std::find(lastFiles.begin(), lastFiles.end(), rel) != lastFiles.end();
  };
  for (const std::string& rel : list.files) {
    if (!isLast(rel)) MORVIKA_TRY(put(rel));
  }
  // The files the release no longer has go before the new version is named: a folder that
  // holds the new manifest has lost them already, so whoever finds it whole at the new
  // version finds it without them. A folder they leave empty goes too (the browser counts an
  // empty "_locales" as localised), never the folder itself nor one still holding anything.
  for (const std::string& rel : drop) {
    if (auto r = w.Remove(under(folder, rel)); !r) return base::fail(base::wrap(rel, r.error()));
    for (std::size_t slash = rel.rfind('/'); slash != std::string::npos && slash > 0;
         slash = rel.rfind('/', slash - 1)) {
      const std::string dir = under(folder, rel.substr(0, slash));
      std::error_code ec;
      if (!std::filesystem::is_empty(sys::path_of(dir), ec) || ec) break;
      if (auto r = w.Remove(dir); !r) return base::fail(base::wrap(rel, r.error()));
    }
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
  if (auto k = sys::kind_of(under(slot, kSlotIndex)); !k || *k != sys::Kind::regular) return false;
  auto manifest = sys::read_file(under(slot, "manifest.json"), extcheck::kManifestLimit);
  return manifest && manifest->find(settings::kExtensionMarker) != std::string::npos;
}

Result<void> Restore(const std::string& slot, const std::string& folder, sys::Files* writer) {
  MORVIKA_TRY(SettleSlot(slot));
  if (!Usable(slot)) return base::fail(Error::of(Sentinel::no_backup));
  const SlotIndex index = MORVIKA_TRY(ReadIndex(slot));
  MORVIKA_TRY(Check(slot, index));
  return RestoreChecked(slot, index, folder, writer);
}

Result<void> RestoreChecked(const std::string& slot, const SlotIndex& index,
                            const std::string& folder, sys::Files* writer,
                            std::vector<std::string>* kept) {
  sys::Files& w = writer ? *writer : sys::os_files();
  EntryList saved = entriesOf(slot);
  if (saved.err) return base::fail(*saved.err);

  std::optional<Error> first;
  auto note = [&](const Result<void>& r) {
    if (!r && !first) first = r.error();
  };
  Way way(folder);
  for (const std::string& rel : saved.entries.links) {
    auto r = way.clear(rel);
    if (r) r = restoreLink(under(slot, rel), under(folder, rel));
    note(r);
  }
  auto restoreFile = [&](const std::string& rel) {
    auto r = way.clear(rel);
    if (r) r = publishFile(under(slot, rel), under(folder, rel), w, Put::link);
    note(r);
  };
  for (const auto& [rel, sum] : index.files) {
    if (rel != "manifest.json") restoreFile(rel);
  }
  if (index.files.contains("manifest.json")) {
    note(w.Sync(folder));
    restoreFile("manifest.json");
  }

  // Only what the update wrote goes: a file the backup lacks that the release brought, still
  // with the bytes the release gave it, and the files a change broken off left on their way
  // to their places. The person's own files, a file the release brought that the person has
  // changed since (with kept), and links (a release holds none), stay.
  // The walk never passes a link, so nothing a link points to is removed.
  EntryList current = entriesOf(folder);
  if (current.err) note(base::fail(*current.err));
  for (const std::string& rel : current.entries.files) {
    const auto brought = index.release.find(rel);
    const bool added =
        brought != index.release.end() && !index.files.contains(rel) && !isStatus(rel);
    if (added && kept && changedSince(folder, rel, brought->second)) {
      kept->push_back(rel);
      continue;
    }
    if (added || onItsWay(rel)) note(sys::remove_if_exists(under(folder, rel)));
  }
  note(w.Sync(folder));
  if (first) return base::fail(*first);
  return {};
}

}  // namespace morvika::transaction
