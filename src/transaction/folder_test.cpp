/*
 * Exercises the folder-level transaction steps: the slot name BackupDir gives a folder, the sorted
 * listing from regularFiles, copyFile, Backup into a slot, Overwrite from a staged release,
 * Restore from a slot, and the journal-driven Rollback and Settle. Most tests build a Fixture,
 * chain Backup, Overwrite and then Restore or Rollback, and compare snapshot maps of file contents
 * taken before and after. Some tests run the calls under as_unprivileged so that chmod'd files
 * raise permission errors. Others pass a fake writer (RecordingFS, HeldFS, NoLinkFS) to watch the
 * order of writes, or to have renames or links refused. inodeOf tells a hard link shared by slot
 * and folder apart from a copy.
 */
#include "transaction/folder.hpp"
#include "transaction/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "sys/fs.hpp"
#include "tests/support/fake_files.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::transaction {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HeldFS;
using testing::NoLinkFS;
using testing::read_text;
using testing::RecordingFS;
using testing::TempDir;
using testing::write_text;

// Every regular file under dir with its contents (relative "/" paths); a slot's index left
// out.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Holds contents only, so symlinks, empty folders and fifos never show up. Leaving out
  // kSlotIndex is what lets a slot's snapshot equal the snapshot of the folder it was taken from.
  std::map<std::string, std::string> out;
  for (const std::string& rel : regularFiles(dir).files)
    if (rel != kSlotIndex) out[rel] = read_text(dir + "/" + rel);
  return out;
}

// Unlike snapshot, this reads modes, which copyFile and Overwrite are expected to set or keep.
unsigned permOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
  // a regular file at 0100644 compares as 0644. A failed stat leaves the zeroed struct, which
  // gives 0.
  return st.st_mode & 07777;
}

TEST(BackupDirTest, OneSlotPerFolderWhateverItsSpelling) {
  // The expected slot path for /home/a/ext under /data, taken as given. Each spelling below must
  // normalize to this same folder for every goos.
  const std::string want = "/data/backup/5884449c0a0771d8";
  for (const char* goos : {"windows", "darwin", "linux"}) {
    for (const char* spelling :
         {"/home/a/ext", "/home/a/ext/", "/home/./a//ext", "/home/a/b/../ext"}) {
      EXPECT_EQ(BackupDir("/data", spelling, goos), want) << goos << " " << spelling;
    }
    // A folder whose name only extends another's must get a slot of its own.
    EXPECT_NE(BackupDir("/data", "/home/a/ext2", goos), want);
  }
  // Letter case makes another folder only where the file system tells it apart.
  EXPECT_EQ(BackupDir("/data", "/HOME/A/Ext", "windows"), want);
  EXPECT_EQ(BackupDir("/data", "/HOME/A/Ext", "darwin"), want);
  EXPECT_NE(BackupDir("/data", "/HOME/A/Ext", "linux"), want);
}

TEST(RegularFilesTest, OnlyRegularFilesSortedBytewise) {
  TempDir d;
  write_text(d.path() / "b.txt", "b");
  write_text(d.path() / "B.txt", "B");
  write_text(d.path() / "a-b", "x");
  write_text(d.path() / "a" / "z.js", "z");
  write_text(d.path() / "a" / "deep" / "x.css", "x");
  fs::create_directories(d.path() / "empty");
  fs::create_symlink("b.txt", d.path() / "link-to-file");
  fs::create_directory_symlink(d.path() / "a", d.path() / "link-to-dir");
  ASSERT_EQ(::mkfifo(d.sub("pipe").c_str(), 0644), 0);

  // Whole relative paths are compared byte by byte: "B.txt" (0x42) comes before "a-b", and "a-b"
  // before "a/deep" because '-' (0x2D) is below '/' (0x2F). The symlinks, the fifo and the empty
  // folder are left out, and link-to-dir is not followed, so a/z.js appears once.
  FileList list = regularFiles(d.str());
  EXPECT_FALSE(list.err.has_value());
  EXPECT_THAT(list.files, ElementsAre("B.txt", "a-b", "a/deep/x.css", "a/z.js", "b.txt"));

  // A missing root gives a not-found error with an empty list, not an empty list alone.
  FileList missing = regularFiles(d.sub("nope"));
  ASSERT_TRUE(missing.err.has_value());
  EXPECT_TRUE(base::is_not_found(*missing.err));
  EXPECT_TRUE(missing.files.empty());
}

TEST(RegularFilesTest, FirstWalkErrorKeepsThePartialList) {
  TempDir d;
  write_text(d.path() / "a.txt", "a");
  write_text(d.path() / "m" / "hidden.txt", "h");
  write_text(d.path() / "z.txt", "z");
  ::chmod(d.sub("m").c_str(), 0700);
  const std::string got = testing::as_unprivileged([&] {
    FileList list = regularFiles(d.str());
    std::string out;
    for (const auto& f : list.files)
      out += f + ",";
    return out + (list.err && base::is_permission(*list.err) ? "permission" : "no error");
  });
  // a.txt, which sorts before m, is kept. z.txt, which sorts after m, is never listed because the
  // walk stops at the first error.
  EXPECT_EQ(got, "a.txt,permission");
}

TEST(CopyFileTest, PermissionsAndFolders) {
  // A fixed umask makes the expected modes exact: a new file of 0644 and a new folder of 0777 &
  // ~022 = 0755.
  const mode_t old = ::umask(022);
  TempDir d;
  write_text(d.path() / "ro.txt", "read only");
  ::chmod(d.sub("ro.txt").c_str(), 0444);
  write_text(d.path() / "private.txt", "private");
  ::chmod(d.sub("private.txt").c_str(), 0400);
  write_text(d.path() / "exec.sh", "#!/bin/sh");
  ::chmod(d.sub("exec.sh").c_str(), 0755);
  write_text(d.path() / "out" / "kept.txt", "old");
  ::chmod(d.sub("out/kept.txt").c_str(), 0600);

  ASSERT_TRUE(copyFile(d.sub("ro.txt"), d.sub("out/new/ro.txt"), sys::os_files()));
  EXPECT_EQ(read_text(d.path() / "out/new/ro.txt"), "read only");
  // A 0444 source gains owner write and becomes 0644, and 0400 becomes 0600, so a later update can
  // replace the copy.
  EXPECT_EQ(permOf(d.sub("out/new/ro.txt")), 0644u);  // owner-write added
  EXPECT_EQ(permOf(d.sub("out/new")), 0755u);
  ASSERT_TRUE(copyFile(d.sub("private.txt"), d.sub("out/private.txt"), sys::os_files()));
  EXPECT_EQ(permOf(d.sub("out/private.txt")), 0600u);
  ASSERT_TRUE(copyFile(d.sub("exec.sh"), d.sub("out/exec.sh"), sys::os_files()));
  EXPECT_EQ(permOf(d.sub("out/exec.sh")), 0755u);
  // Copying onto an existing file replaces its bytes but leaves its mode at 0600, even though the
  // source is 0755.
  ASSERT_TRUE(copyFile(d.sub("exec.sh"), d.sub("out/kept.txt"), sys::os_files()));
  EXPECT_EQ(permOf(d.sub("out/kept.txt")), 0600u);  // an existing file keeps its own
  EXPECT_EQ(read_text(d.path() / "out/kept.txt"), "#!/bin/sh");

  // A missing source fails with not-found before anything is created at the destination.
  auto missing = copyFile(d.sub("nope"), d.sub("out/nope"), sys::os_files());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::is_not_found(missing.error()));
  EXPECT_FALSE(fs::exists(d.path() / "out/nope"));
  ::umask(old);
}

// An installed extension folder at version 1.0 and a new version 2.0 to copy over it.
struct Fixture {
  // Each TempDir member is a fresh scratch folder, so every test that builds a Fixture starts from
  // an empty tree.
  TempDir tmp;
  std::string folder = tmp.sub("ext");
  std::string root = tmp.sub("new");
  std::string slot = tmp.sub("data/backup/slot");

  Fixture() {
    // Besides the listed files, each folder gets a manifest.json for its version, which the
    // Overwrite tests read. morvika-updater.json, user-notes.txt and dropped.js exist only in the
    // old folder. js/added.js, sub/manifest.json and z.css exist only in the new one.
    testing::make_extension_folder(folder, "1.0",
                                   {{"js/app.js", "old app"},
                                    {"sw-build.json", "old build"},
                                    {"morvika-updater.json", "status"},
                                    {"user-notes.txt", "mine"},
                                    {"dropped.js", "gone in 2.0"}});
    testing::make_extension_folder(root, "2.0",
                                   {{"js/app.js", "new app"},
                                    {"js/added.js", "added"},
                                    {"sub/manifest.json", "nested"},
                                    {"sw-build.json", "new build"},
                                    {"z.css", "z"}});
  }
};

TEST(BackupTest, CopiesEveryRegularFileIntoAFreshSlot) {
  Fixture f;
  fs::create_directories(f.folder + "/empty");
  fs::create_symlink("js/app.js", f.folder + "/link");
  // A file left in the slot by an earlier backup; the new backup must not carry it over.
  write_text(f.slot + "/stale.txt", "from an older backup");

  // The slot is rebuilt rather than merged, so stale.txt goes. The empty folder is not carried,
  // since only regular files and links are backed up.
  ASSERT_TRUE(Backup(f.folder, f.slot));
  EXPECT_EQ(snapshot(f.slot), snapshot(f.folder));
  EXPECT_FALSE(fs::exists(f.slot + "/stale.txt"));
  EXPECT_FALSE(fs::exists(f.slot + "/empty"));
  // A link is kept as the link itself, never as what it points to.
  EXPECT_TRUE(fs::is_symlink(f.slot + "/link"));
  EXPECT_EQ(fs::read_symlink(f.slot + "/link"), "js/app.js");
}

// A backup that fails on a missing source leaves the earlier slot as it was.
TEST(BackupTest, Failures) {
  Fixture f;
  write_text(f.slot + "/stale.txt", "old");
  auto missing = Backup(f.tmp.sub("nope"), f.slot);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::is_not_found(missing.error()));
  EXPECT_EQ(read_text(f.slot + "/stale.txt"), "old") << "a failed backup keeps the previous one";

  // A file of the folder that cannot be read stops the backup, naming it.
  ::chmod((f.folder + "/js/app.js").c_str(), 0600);
  // The data folder is made again with mode 0777 so that the unprivileged run can still create the
  // slot; only reading js/app.js then fails.
  fs::remove_all(f.tmp.path() / "data");
  fs::create_directories(f.tmp.path() / "data");
  ::chmod(f.tmp.sub("data").c_str(), 0777);
  const std::string got = testing::as_unprivileged([&] {
    auto r = Backup(f.folder, f.slot);
    if (r) return std::string("ok");
    return r.error().text() + (base::is_permission(r.error()) ? " [permission]" : "");
  });
  // The error names the file by its path relative to the folder and keeps its permission identity
  // under the wrapping.
  EXPECT_THAT(got, ::testing::StartsWith("백업 js/app.js: open "));
  EXPECT_THAT(got, HasSubstr("[permission]"));
  EXPECT_FALSE(fs::exists(f.slot + ".new")) << "no partial copy is left behind";
}

// Of the files in root, all but the two top-level ones are written in byte order. Then come
// sw-build.json and, last, manifest.json, so an interrupted update still shows the old version in
// its manifest. Files that exist only in the old folder are left as they are.
TEST(OverwriteTest, WritesTopLevelBuildAndManifestLastAndDeletesNothing) {
  Fixture f;
  RecordingFS rec;
  ASSERT_TRUE(Overwrite(f.root, f.folder, &rec));
  std::vector<std::string> rels;
  // Each recorded path is made relative by stripping the folder prefix and its "/".
  for (const auto& p : rec.written)
    rels.push_back(p.substr(f.folder.size() + 1));
  EXPECT_THAT(rels, ElementsAre("js/added.js", "js/app.js", "sub/manifest.json", "z.css",
                                "sw-build.json", "manifest.json"));
  auto after = snapshot(f.folder);
  EXPECT_EQ(after["js/app.js"], "new app");
  EXPECT_EQ(after["sw-build.json"], "new build");
  EXPECT_EQ(after["manifest.json"], testing::extension_manifest("2.0"));
  EXPECT_EQ(after["dropped.js"], "gone in 2.0");
  EXPECT_EQ(after["user-notes.txt"], "mine");
  EXPECT_EQ(after["morvika-updater.json"], "status");

  // Without a new sw-build.json the old one stays; a null writer writes through the OS.
  fs::remove(f.root + "/sw-build.json");
  write_text(f.folder + "/sw-build.json", "old build");
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  EXPECT_EQ(read_text(f.folder + "/sw-build.json"), "old build");
}

TEST(OverwriteTest, StopsAtTheFirstFailedWrite) {
  Fixture f;
  RecordingFS rec;
  // The fake fails the write of this one file with no_space_on_device, which the error must pass
  // through unchanged.
  rec.fail_on = "js/app.js";
  auto r = Overwrite(f.root, f.folder, &rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("js/app.js: write "));
  EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
  // Only js/added.js, which sorts before js/app.js, was recorded before the failure. The manifest,
  // written last, still names 1.0.
  EXPECT_EQ(rec.written.size(), 1u);  // js/added.js only
  EXPECT_EQ(read_text(f.folder + "/manifest.json"), testing::extension_manifest("1.0"));

  // A missing staged root gives a not-found error.
  auto missing = Overwrite(f.tmp.sub("nope"), f.folder, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::is_not_found(missing.error()));
}

// Run unprivileged, the very first write, js/added.js, is refused, and the error still tests as a
// permission error.
TEST(OverwriteTest, PermissionRefusalKeepsItsIdentity) {
  Fixture f;
  const std::string got = testing::as_unprivileged([&] {
    auto r = Overwrite(f.root, f.folder, nullptr);
    if (r) return std::string("ok");
    return r.error().text() + (base::is_permission(r.error()) ? " [permission]" : "");
  });
  EXPECT_THAT(got, ::testing::StartsWith("js/added.js: "));
  EXPECT_THAT(got, HasSubstr("[permission]"));
}

ino_t inodeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST(OverwriteTest, TheBackupSharesFilesThatTheUpdateNeverChanges) {
  Fixture f;
  const auto before = snapshot(f.folder);
  // Backup keeps unchanged files as hard links of the folder's files; the inode comparison
  // confirms this.
  ASSERT_TRUE(Backup(f.folder, f.slot));
  EXPECT_EQ(inodeOf(f.slot + "/js/app.js"), inodeOf(f.folder + "/js/app.js"))
      << "kept by a second name, not copied";
  // Overwrite puts new files in under a new inode rather than writing through the shared one, so
  // the slot still holds the 1.0 bytes.
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  EXPECT_EQ(read_text(f.folder + "/js/app.js"), "new app");
  EXPECT_EQ(snapshot(f.slot), before);

  // Where a file cannot be renamed over, it is written in place only while no backup shares
  // it.
  Fixture g;
  write_text(g.root + "/js/app.js", "newer app");
  HeldFS held;
  held.under = g.folder;
  const auto original = snapshot(g.folder);
  // With no backup sharing js/app.js, an in-place write is allowed and succeeds.
  ASSERT_TRUE(Overwrite(g.root, g.folder, &held));
  EXPECT_EQ(read_text(g.folder + "/js/app.js"), "newer app");
  ASSERT_TRUE(Backup(g.folder, g.slot));
  const auto backedUp = snapshot(g.slot);
  write_text(g.root + "/js/app.js", "newest app");
  // Once the slot shares the file, writing in place would change the backup too, so the update is
  // refused with a permission error and the slot keeps what it held.
  auto r = Overwrite(g.root, g.folder, &held);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is_permission(r.error()));
  EXPECT_EQ(snapshot(g.slot), backedUp);
  // The slot holds "newer app", which shows it was taken after the first update.
  EXPECT_NE(snapshot(g.slot), original);
}

TEST(BackupTest, CopiesWhereNoLinkCanBeMade) {
  Fixture f;
  NoLinkFS w;
  ASSERT_TRUE(Backup(f.folder, f.slot, &w));
  EXPECT_EQ(snapshot(f.slot), snapshot(f.folder));
  EXPECT_NE(inodeOf(f.slot + "/js/app.js"), inodeOf(f.folder + "/js/app.js"));
  // The fake counts the links it refused. After the first refusal, Backup copies every remaining
  // file without asking again.
  EXPECT_EQ(w.refused, 1) << "one refusal is enough to stop trying";
}

TEST(OverwriteTest, LeavesFilesAloneThatHoldTheNewBytesAndMovesStagedFilesIn) {
  Fixture f;
  write_text(f.folder + "/same.js", "unchanged");
  write_text(f.root + "/same.js", "unchanged");
  ::chmod((f.folder + "/js/app.js").c_str(), 0600);
  // The same inode afterwards proves same.js was neither written nor replaced.
  const ino_t sameBefore = inodeOf(f.folder + "/same.js");
  RecordingFS rec;
  ASSERT_TRUE(Overwrite(f.root, f.folder, &rec));
  for (const std::string& p : rec.written)
    EXPECT_FALSE(p.ends_with("/same.js"));
  EXPECT_EQ(inodeOf(f.folder + "/same.js"), sameBefore);

  // The last folder of a run takes the staged files themselves; an existing file keeps its
  // permission.
  Fixture g;
  const ino_t staged = inodeOf(g.root + "/js/app.js");
  ::chmod((g.folder + "/js/app.js").c_str(), 0600);
  // The expected result is the old folder overlaid with every file of root; files that exist only
  // in the old folder remain.
  auto want = snapshot(g.folder);
  for (const auto& [rel, text] : snapshot(g.root))
    want[rel] = text;
  // With move set, the staged file itself becomes the folder's file (same inode) and leaves root.
  // The existing file's 0600 mode is applied to it.
  ASSERT_TRUE(Overwrite(g.root, g.folder, nullptr, /*move=*/true));
  EXPECT_EQ(snapshot(g.folder), want);
  EXPECT_EQ(inodeOf(g.folder + "/js/app.js"), staged);
  EXPECT_EQ(permOf(g.folder + "/js/app.js"), 0600u);
  EXPECT_FALSE(fs::exists(g.root + "/js/app.js"));
}

TEST(RestoreTest, WithoutAUsableBackupTheFolderIsUntouched) {
  Fixture f;
  const auto before = snapshot(f.folder);
  // An empty slot gives the no_backup sentinel with this exact text.
  auto none = Restore(f.slot, f.folder);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "되돌릴 백업이 없습니다");
  EXPECT_TRUE(base::is(none.error(), Sentinel::no_backup));

  // Files but no index: the slot still counts as no backup, and the folder is not touched.
  write_text(f.slot + "/manifest.json", R"({"version": "1.0"})");
  write_text(f.slot + "/js/app.js", "from a slot without the marker");
  auto unmarked = Restore(f.slot, f.folder);
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_TRUE(base::is(unmarked.error(), Sentinel::no_backup));
  EXPECT_EQ(snapshot(f.folder), before);
}

TEST(RestoreTest, MakesTheFolderEqualToTheBackupAgain) {
  Fixture f;
  fs::create_symlink("js/app.js", f.folder + "/link");
  fs::create_directories(f.folder + "/empty");
  fs::remove(f.folder + "/morvika-updater.json");  // not in the backup
  write_text(f.folder + "/NOTES.txt", "the person's own");
  const auto before = snapshot(f.folder);
  // SumsOf(f.root) records the release's files in the slot, which lets Restore tell the files the
  // update added from the person's own.
  ASSERT_TRUE(Backup(f.folder, f.slot, nullptr, SumsOf(f.root).value()));
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  write_text(f.folder + "/morvika-updater.json", "written after the backup");
  write_text(f.folder + "/js/mine.js", "added by the person after the update");
  const auto slotBefore = snapshot(f.slot);

  ASSERT_TRUE(Restore(f.slot, f.folder));
  auto after = snapshot(f.folder);
  // A file missing from the backup and not in the release survives, as does a file the person
  // added after the update.
  EXPECT_EQ(after["morvika-updater.json"], "written after the backup");
  after.erase("morvika-updater.json");
  EXPECT_EQ(after["js/mine.js"], "added by the person after the update");
  after.erase("js/mine.js");
  // Symlinks and folders are not removed; sub, emptied by deleting sub/manifest.json, stays.
  EXPECT_EQ(after, before);  // the update's files deleted, changed ones back
  EXPECT_TRUE(fs::is_symlink(f.folder + "/link"));
  EXPECT_TRUE(fs::is_directory(f.folder + "/empty"));
  EXPECT_TRUE(fs::is_directory(f.folder + "/sub")) << "emptied folders stay";
  EXPECT_EQ(snapshot(f.slot), slotBefore);

  // The same slot restores again, by second names of its files.
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  ASSERT_TRUE(Restore(f.slot, f.folder));
  // The second restore leaves js/app.js hard-linked to the slot's copy, and the slot itself is
  // unchanged.
  EXPECT_EQ(inodeOf(f.folder + "/js/app.js"), inodeOf(f.slot + "/js/app.js"));
}

TEST(RestoreTest, ASlotWrittenIntoSinceTheBackupIsNeverRestored) {
  Fixture f;
  ASSERT_TRUE(Backup(f.folder, f.slot, nullptr, SumsOf(f.root).value()));
  // An editor saves a file in place: the slot shares it.
  ASSERT_GT(fs::hard_link_count(f.folder + "/sw-build.json"), 1u);
  write_text(f.folder + "/sw-build.json", "saved in place");
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  const auto before = snapshot(f.folder);
  // The slot's bytes no longer match its index, so Restore refuses with an error that names the
  // file and is not no_backup.
  auto r = Restore(f.slot, f.folder);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(base::is(r.error(), Sentinel::no_backup));
  EXPECT_THAT(r.error().text(), HasSubstr("sw-build.json"));
  EXPECT_EQ(snapshot(f.folder), before);

  // A slot from before slots had an index is not used either.
  fs::remove(f.slot + "/" + std::string(kSlotIndex));
  // Without its index the slot is treated as no backup at all.
  EXPECT_TRUE(base::is(Restore(f.slot, f.folder).error(), Sentinel::no_backup));
}

TEST(RestoreTest, GoesOnAfterAFailureAndReturnsTheFirst) {
  Fixture f;
  ASSERT_TRUE(Backup(f.folder, f.slot, nullptr, SumsOf(f.root).value()));
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  // js/app.js cannot be written back: a folder stands in its place.
  fs::remove(f.folder + "/js/app.js");
  // A folder now stands at the path js/app.js, so that one file cannot be restored.
  write_text(f.folder + "/js/app.js/inner.txt", "in the way");

  auto r = Restore(f.slot, f.folder);
  ASSERT_FALSE(r.has_value());
  // The first error is returned only after every other file has been handled: the manifest and
  // sw-build.json are back, and the added files are gone.
  EXPECT_THAT(r.error().text(), HasSubstr("js/app.js"));
  EXPECT_EQ(read_text(f.folder + "/manifest.json"), testing::extension_manifest("1.0"));
  EXPECT_EQ(read_text(f.folder + "/sw-build.json"), "old build");
  EXPECT_FALSE(fs::exists(f.folder + "/js/added.js"));
  EXPECT_FALSE(fs::exists(f.folder + "/z.css"));
  EXPECT_TRUE(fs::exists(f.folder + "/js/app.js/inner.txt")) << "not the update's to remove";
}

// The slot's index with one more entry under key ("files" or "release"): name, holding the
// size and digest of bytes.
void addToIndex(const std::string& slot, std::string_view key, std::string_view name,
                std::string_view bytes) {
  // The inserted entry ends with a comma, so key's object must already hold at least one entry for
  // the index to stay valid JSON.
  const std::string path = slot + "/" + std::string(kSlotIndex);
  std::string text = read_text(path);
  const std::string at = "\"" + std::string(key) + "\": {";
  const std::size_t pos = text.find(at);
  ASSERT_NE(pos, std::string::npos) << text;
  std::string quoted;
  for (char c : name) {
    // Backslash and quote are escaped so that the name is stored in the JSON exactly as given.
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  // Size and digest match the bytes, so only the name, not the recorded contents, can make the
  // slot fail its check.
  text.insert(pos + at.size(), "\"" + quoted + "\": {\"size\": " + std::to_string(bytes.size()) +
                                   ", \"sha256\": \"" + base::sha256_hex(bytes) + "\"},");
  write_text(path, text);
}

// An index is the program's own file, but a damaged disk, a person or another program can
// change it: a name in it that is not a plain relative name inside the folder makes the slot
// refused as a changed one, and nothing is written, inside the folder or out.
TEST(RollbackTest, AnIndexNamingAPlaceOutsideTheFolderIsRefusedLikeAChangedSlot) {
  // key picks which index object gets the entry; name is the entry's name.
  struct Case {
    const char* key;
    const char* name;
  };
  // Each name reaches, from the slot, a file holding the bytes the index gives it.
  const Case cases[] = {
      {"files", "../../secret.txt"},
      {"files", "js/../../../secret.txt"},
      {"files", "js\\..\\..\\..\\secret.txt"},  // the separator of Windows
      {"release", "../../secret.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    TempDir tmp;
    // Two levels below the scratch folder, so "../../" from the folder stays inside it.
    const std::string folder = tmp.sub("home/ext");
    const std::string root = tmp.sub("new");
    const std::string data = tmp.sub("data");
    // The slot lies at data/backup/<key>, so "../../secret.txt" from the slot resolves to
    // data/secret.txt, written below.
    const std::string slot = BackupDir(data, folder, "linux");
    testing::make_extension_folder(folder, "1.0", {{"js/app.js", "old app"}});
    testing::make_extension_folder(root, "2.0", {{"js/app.js", "new app"}});
    ASSERT_TRUE(Backup(folder, slot, nullptr, SumsOf(root).value()));
    ASSERT_TRUE(Overwrite(root, folder, nullptr));
    write_text(data + "/secret.txt", "the secret");
    addToIndex(slot, c.key, c.name, "the secret");
    // A snapshot of the whole scratch tree catches a write anywhere, not only in the folder.
    const auto before = snapshot(tmp.str());

    auto r = Rollback(folder, data, "linux");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(base::is(r.error(), Sentinel::no_backup));
    EXPECT_THAT(r.error().text(), HasSubstr("백업이 바뀌어 되돌리지 않았습니다"));
    EXPECT_EQ(snapshot(tmp.str()), before);
    // Rollback runs Check before Begin, so a refused rollback leaves no journal record.
    EXPECT_FALSE(Pending(data, slot));

    // A change broken off half way: its record stays, and nothing is written.
    Intent in{folder, sys::identity_of(folder).value(), slot, "update", "1.0", "2.0"};
    ASSERT_TRUE(Begin(data, in, sys::os_files()));
    write_text(folder + "/js/app.js", "half");
    const auto held = snapshot(tmp.str());
    // Settle also runs Check, and the half-written folder holds neither whole version. The record
    // therefore stays and the next run tries again.
    EXPECT_FALSE(Settle(data, in));
    EXPECT_EQ(snapshot(tmp.str()), held);
    EXPECT_TRUE(Pending(data, slot));
  }
}

// A file the update added that the person has edited since is theirs now: a rollback keeps
// it and names it; an added file still as the update wrote it goes.
TEST(RollbackTest, KeepsAnAddedFileThePersonChanged) {
  Fixture f;
  const std::string data = f.tmp.sub("data");
  ASSERT_TRUE(
      Backup(f.folder, BackupDir(data, f.folder, "linux"), nullptr, SumsOf(f.root).value()));
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  write_text(f.folder + "/js/added.js", "added, then edited by the person");
  std::vector<std::string> kept;
  // js/added.js differs from its release bytes, so it is kept and listed. The untouched added
  // files, z.css and sub/manifest.json, are removed.
  ASSERT_TRUE(Rollback(f.folder, data, "linux", nullptr, &kept));
  EXPECT_THAT(kept, ElementsAre("js/added.js"));
  EXPECT_EQ(read_text(f.folder + "/js/added.js"), "added, then edited by the person");
  EXPECT_FALSE(fs::exists(f.folder + "/z.css"));
  EXPECT_FALSE(fs::exists(f.folder + "/sub/manifest.json"));
  EXPECT_EQ(read_text(f.folder + "/js/app.js"), "old app");
}

// A file no release can name (a ":" here) is the person's: left out of the slot, it does not
// make the slot unusable, and the restore leaves it where it is.
TEST(BackupTest, LeavesOutNamesNoReleaseCanHold) {
  Fixture f;
  // Because of the ':' this name is left out of the slot, and Restore must neither fail on nor
  // delete it.
  write_text(f.folder + "/notes: monday.txt", "mine");
  ASSERT_TRUE(Backup(f.folder, f.slot, nullptr, SumsOf(f.root).value()));
  EXPECT_FALSE(fs::exists(f.slot + "/notes: monday.txt"));
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  auto r = Restore(f.slot, f.folder);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_text(f.folder + "/notes: monday.txt"), "mine");
  EXPECT_EQ(read_text(f.folder + "/js/app.js"), "old app");
}

TEST(RollbackTest, RestoresFromTheFoldersSlot) {
  Fixture f;
  const std::string data = f.tmp.sub("data");
  const auto before = snapshot(f.folder);
  ASSERT_TRUE(
      Backup(f.folder, BackupDir(data, f.folder, "linux"), nullptr, SumsOf(f.root).value()));
  ASSERT_TRUE(Overwrite(f.root, f.folder, nullptr));
  // The trailing slash is another spelling of the same folder, so it finds the same slot.
  ASSERT_TRUE(Rollback(f.folder + "/", data, "linux"));
  EXPECT_EQ(snapshot(f.folder), before);
  // The journal record at data/journal/<slot name>.json is gone once the rollback finishes.
  EXPECT_FALSE(fs::exists(data + "/journal/" +
                          fs::path(BackupDir(data, f.folder, "linux")).filename().string() +
                          ".json"));

  // A folder that was never backed up maps to a slot with nothing in it, and so gives no_backup.
  auto none = Rollback(f.tmp.sub("other"), data, "linux");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::is(none.error(), Sentinel::no_backup));
}

}  // namespace
}  // namespace morvika::transaction
