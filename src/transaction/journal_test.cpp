// Crashes, power cuts, full disks and links during a change of an extension folder.
#include "transaction/journal.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/fs.hpp"
#include "tests/support/fake_files.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"
#include "transaction/change.hpp"
#include "update/update.hpp"

namespace morvika::transaction {
namespace {

namespace fs = std::filesystem;
using testing::FullDiskFS;
using testing::PowerCutFS;
using testing::read_text;
using testing::TempDir;
using testing::UnflushedFS;
using testing::write_text;

using testing::Tree;
Tree tree(const std::string& dir) {
  return testing::tree_of(dir);
}

// A folder at 1.0 and the unpacked release 2.0 that changes, adds, shrinks and drops files.
struct Stage {
  TempDir tmp;
  std::string folder = tmp.sub("ext");
  std::string root = tmp.sub("new");
  std::string data = tmp.sub("data");
  std::string slot = BackupDir(data, folder, "linux");

  Stage() {
    testing::make_extension_folder(folder, "1.0",
                                   {{"background.js", "// worker 1.0\n"},
                                    {"sw-build.json", "{\"version\": \"1.0\"}\n"},
                                    {"js/app.js", std::string(9000, 'o')},
                                    {"js/util.js", "util 1.0"},
                                    {"css/site.css", "body{}"},
                                    {"img/logo.svg", "<svg/>"},
                                    {"locales/en/messages.json", "{}"},
                                    {"dropped.js", "gone in 2.0"}});
    testing::make_extension_folder(root, "2.0",
                                   {{"background.js", "// worker 2.0\n"},
                                    {"sw-build.json", "{\"version\": \"2.0\"}\n"},
                                    {"js/app.js", "small now"},
                                    {"js/util.js", "util 2.0"},
                                    {"js/vendor.js", std::string(6000, 'n')},
                                    {"css/site.css", "body{}"},
                                    {"img/logo.svg", "<svg version='2'/>"},
                                    {"locales/en/messages.json", "{\"a\":1}"},
                                    {"locales/ko/messages.json", "{}"}});
  }
  Tree newTree() const {
    // The release's files over the old folder: nothing of the old one is deleted.
    Tree t = tree(root);
    t["dropped.js"] = "f:gone in 2.0";
    return t;
  }
};

// Runs change with the power cut before operation cut (never when -1) in a child process,
// then empties every file the child wrote but never flushed. Returns the number of
// operations the change made when it ran to the end.
long cutPower(const std::string& scratch, long cut,
              const std::function<void(sys::Files&)>& change) {
  const std::string report = scratch + "/unflushed.txt";
  const std::string count = scratch + "/ops.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    PowerCutFS w;
    w.cut = cut;
    w.report = report;
    change(w);
    std::ofstream(count) << w.ops;
    w.powerCut();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(report);
  for (std::string p; std::getline(in, p);) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fs::resize_file(p, 0);
  }
  fs::remove(report);
  long ops = -1;
  std::ifstream(count) >> ops;
  fs::remove(count);
  return ops;
}

// What the next run does: put back what a record names, then update a folder still at 1.0.
// The folder must be whole at either version throughout, the slot must hold the original,
// and a rollback after the update must give it back.
void nextRunRecovers(const Stage& s, const Tree& original, const std::string& where) {
  UnflushedFS w;
  for (const Unfinished& u : Records(s.data)) {
    ASSERT_FALSE(u.err) << where;
    ASSERT_TRUE(Settle(s.data, u.intent, &w)) << where;
  }
  // The backup of the original, made before the cut, is whole whatever the cut hit.
  ASSERT_TRUE(SettleSlot(s.slot)) << where;
  EXPECT_EQ(tree(s.slot), original) << where << ": the backup";
  const Tree now = tree(s.folder);
  const bool old = now == original;
  ASSERT_TRUE(old || now == s.newTree()) << where << ": the folder mixes versions";
  if (old) {
    ASSERT_EQ(transaction::applyOne(s.root, s.folder, s.data, &w, "linux", &w), std::nullopt)
        << where;
  }
  EXPECT_EQ(tree(s.folder), s.newTree()) << where;
  ASSERT_TRUE(Rollback(s.folder, s.data, "linux", &w)) << where;
  EXPECT_EQ(tree(s.folder), original) << where << ": rollback";
}

TEST(PowerCut, AnUpdateCutAtAnyPointIsPutRightByTheNextRun) {
  long total = 0;
  {
    Stage s;
    total = cutPower(s.tmp.str(), -1, [&](sys::Files& w) {
      (void)transaction::applyOne(s.root, s.folder, s.data, &w, "linux", &w);
    });
    ASSERT_GT(total, 20);
  }
  for (long cut = 0; cut <= total; ++cut) {
    Stage s;
    const Tree original = tree(s.folder);
    // A backup from an earlier update that the cut must never spoil.
    UnflushedFS w;
    ASSERT_TRUE(Backup(s.folder, s.slot, &w));
    cutPower(s.tmp.str(), cut, [&](sys::Files& w) {
      (void)transaction::applyOne(s.root, s.folder, s.data, &w, "linux", &w);
    });
    nextRunRecovers(s, original, "update cut before operation " + std::to_string(cut));
  }
  RecordProperty("cut_points", std::to_string(total + 1));
}

TEST(PowerCut, ARollbackCutAtAnyPointIsPutRightByTheNextRun) {
  long total = 0;
  for (long cut = -1; cut <= total; ++cut) {
    Stage s;
    const Tree original = tree(s.folder);
    UnflushedFS w;
    ASSERT_EQ(transaction::applyOne(s.root, s.folder, s.data, &w, "linux", &w), std::nullopt);
    const long ops = cutPower(
        s.tmp.str(), cut, [&](sys::Files& w) { (void)Rollback(s.folder, s.data, "linux", &w); });
    if (cut == -1) {
      total = ops;
      ASSERT_GT(total, 10);
    }
    nextRunRecovers(s, original, "rollback cut before operation " + std::to_string(cut));
  }
  RecordProperty("cut_points", std::to_string(total + 1));
}

TEST(FullDisk, ARestoreRelinksAndNeedsNoRoom) {
  Stage s;
  const Tree original = tree(s.folder);
  FullDiskFS full;
  full.under = s.folder;
  // js/vendor.js (6000 bytes) fails the update; js/app.js shrank from 9000 bytes, and comes
  // back as a second name of the backed-up file.
  auto err = transaction::applyOne(s.root, s.folder, s.data, &full, "linux", &full);
  ASSERT_TRUE(err);
  EXPECT_EQ(transaction::ResultOf(err), "write-failed");
  EXPECT_THAT(err->text(), ::testing::Not(::testing::HasSubstr("되돌리기도 실패")));
  EXPECT_FALSE(transaction::Unsettled(s.data, s.folder, "linux"));
  EXPECT_EQ(tree(s.folder), original);
}

TEST(FullDisk, AFailedRestoreIsReportedAndNeverBackedUpOverTheGoodCopy) {
  Stage s;
  const Tree original = tree(s.folder);
  FullDiskFS full;
  full.under = s.folder;
  full.links = false;  // every byte of a restore is written again
  // js/vendor.js (6000 bytes) fails the update; js/app.js shrank from 9000 bytes and cannot
  // grow back.
  auto err = transaction::applyOne(s.root, s.folder, s.data, &full, "linux", &full);
  ASSERT_TRUE(err);
  EXPECT_EQ(transaction::ResultOf(err), "write-failed");
  EXPECT_THAT(err->text(), ::testing::HasSubstr("되돌리기도 실패"));
  EXPECT_TRUE(transaction::Unsettled(s.data, s.folder, "linux"))
      << "the folder is not said to be put back";
  EXPECT_EQ(read_text(s.folder + "/js/app.js"), "small now")
      << "a failed restore keeps the file whole";
  EXPECT_EQ(tree(s.slot), original);

  // The next update, disk still full, puts nothing over the good backup.
  EXPECT_TRUE(transaction::applyOne(s.root, s.folder, s.data, &full, "linux", &full));
  EXPECT_EQ(tree(s.slot), original);

  // With room again, the folder goes back first, then forward.
  ASSERT_EQ(transaction::applyOne(s.root, s.folder, s.data, nullptr, "linux"), std::nullopt);
  EXPECT_EQ(tree(s.folder), s.newTree());
  EXPECT_FALSE(transaction::Unsettled(s.data, s.folder, "linux"));
  ASSERT_TRUE(Rollback(s.folder, s.data, "linux"));
  EXPECT_EQ(tree(s.folder), original);
}

TEST(Links, NothingOutsideTheFolderIsWrittenAndRollbackGivesTheLinksBack) {
  Stage s;
  const std::string outside = s.tmp.sub("outside");
  write_text(outside + "/manifest.json", testing::extension_manifest("1.0"));
  write_text(outside + "/lib/app.js", std::string(9000, 'o'));
  write_text(outside + "/lib/keep.txt", "outside");
  fs::remove(s.folder + "/manifest.json");
  fs::create_symlink(outside + "/manifest.json", s.folder + "/manifest.json");
  fs::remove_all(s.folder + "/js");
  fs::create_symlink(outside + "/lib", s.folder + "/js");
  const Tree before = tree(s.folder);
  const Tree outsideBefore = tree(outside);

  ASSERT_EQ(transaction::applyOne(s.root, s.folder, s.data, nullptr, "linux"), std::nullopt);
  EXPECT_EQ(tree(outside), outsideBefore);
  EXPECT_EQ(read_text(s.folder + "/manifest.json"), testing::extension_manifest("2.0"));
  EXPECT_FALSE(fs::is_symlink(s.folder + "/manifest.json"));
  EXPECT_FALSE(fs::is_symlink(s.folder + "/js"));
  EXPECT_EQ(read_text(s.folder + "/js/vendor.js"), std::string(6000, 'n'));

  ASSERT_TRUE(Rollback(s.folder, s.data, "linux"));
  EXPECT_EQ(tree(s.folder), before);
  EXPECT_EQ(tree(outside), outsideBefore);
}

TEST(Journal, AnUnreadableRecordStillProtectsItsSlot) {
  Stage s;
  ASSERT_TRUE(Backup(s.folder, s.slot));
  const std::string record = s.data + "/journal/" + fs::path(s.slot).filename().string() + ".json";
  write_text(record, "{\"dir\": ");
  write_text(s.data + "/journal/left.json.0123.tmp", "{}");
  auto records = Records(s.data);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].err);
  EXPECT_EQ(records[0].intent.Slot, s.slot);
  EXPECT_FALSE(fs::exists(s.data + "/journal/left.json.0123.tmp")) << "never published";
  EXPECT_TRUE(Pending(s.data, s.slot));
}

// A change broken off after its record was made: the folder is half at 2.0.
Intent brokenOff(const Stage& s) {
  EXPECT_TRUE(Backup(s.folder, s.slot, nullptr, SumsOf(s.root).value()));
  Intent in{s.folder, sys::identity_of(s.folder).value(), s.slot, "update", "1.0", "2.0"};
  EXPECT_TRUE(Begin(s.data, in, sys::os_files()));
  // Replaced by a rename, as Overwrite does.
  write_text(s.folder + "/js/util.js.new", "util 2.0");
  fs::rename(s.folder + "/js/util.js.new", s.folder + "/js/util.js");
  return in;
}

TEST(Settle, ActsOnlyOnTheFolderTheChangeBeganInAndOnlyFromAnUnchangedSlot) {
  {  // The folder is gone (an unplugged drive): nothing is made, the record stays.
    Stage s;
    const Intent in = brokenOff(s);
    fs::rename(s.folder, s.tmp.sub("away"));
    EXPECT_THAT(Settle(s.data, in).error().text(), ::testing::HasSubstr("기다립니다"));
    EXPECT_FALSE(fs::exists(s.folder));
    EXPECT_TRUE(Pending(s.data, s.slot));
    fs::rename(s.tmp.sub("away"), s.folder);  // back: put right
    ASSERT_TRUE(Settle(s.data, in));
    EXPECT_EQ(read_text(s.folder + "/js/util.js"), "util 1.0");
    EXPECT_FALSE(Pending(s.data, s.slot));
  }
  {  // Another folder at the path (an empty mount folder) is not written into.
    Stage s;
    const Intent in = brokenOff(s);
    fs::rename(s.folder, s.tmp.sub("away"));
    fs::create_directories(s.folder);
    EXPECT_FALSE(Settle(s.data, in));
    EXPECT_TRUE(fs::is_empty(s.folder));
    EXPECT_TRUE(Pending(s.data, s.slot));
  }
  {  // A record naming a relative folder is never acted on.
    Stage s;
    Intent in = brokenOff(s);
    in.Dir = "ext";
    EXPECT_FALSE(Settle(s.data, in));
    EXPECT_EQ(read_text(s.folder + "/js/util.js"), "util 2.0");
    EXPECT_FALSE(Begin(s.data, in, sys::os_files()));
  }
  {  // A slot written into through a shared file waits until the folder is whole again.
    Stage s;
    const Intent in = brokenOff(s);
    write_text(s.folder + "/background.js", "// fixed by hand");  // shared with the slot
    const Tree mixed = tree(s.folder);
    auto r = Settle(s.data, in);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr("background.js"));
    EXPECT_EQ(tree(s.folder), mixed);
    EXPECT_TRUE(Pending(s.data, s.slot));
    // The person installs 2.0 by hand, in place: whole, so the record goes, nothing written.
    for (const auto& [rel, text] : tree(s.root))
      write_text(s.folder + "/" + rel, text.substr(2));
    const Tree repaired = tree(s.folder);
    auto settled = Settle(s.data, in);
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_EQ(tree(s.folder), repaired);
    EXPECT_FALSE(Pending(s.data, s.slot));
  }
}

TEST(RollbackSlot, FallsBackToTheFoldedKeyOnlyWhereTheFolderHasNoSlotOfItsOwn) {
  TempDir tmp;
  const std::string data = tmp.sub("data");
  const std::string folder = tmp.sub("Ext");
  testing::make_extension_folder(folder, "1.0");
  const std::string own = BackupDir(data, folder, "linux");
  const std::string folded = BackupDir(data, folder, "windows");
  ASSERT_NE(own, folded);

  ASSERT_TRUE(Backup(folder, folded));  // made by an earlier version
  EXPECT_EQ(RollbackSlot(data, folder, "linux"), folded);
  // 2.0 arrives as new files, as an update writes them.
  write_text(folder + "/manifest.json.new", testing::extension_manifest("2.0"));
  fs::rename(folder + "/manifest.json.new", folder + "/manifest.json");
  ASSERT_TRUE(Rollback(folder, data, "linux"));
  EXPECT_EQ(read_text(folder + "/manifest.json"), testing::extension_manifest("1.0"));

  ASSERT_TRUE(Backup(folder, own));
  EXPECT_EQ(RollbackSlot(data, folder, "linux"), own);
  EXPECT_EQ(RollbackSlot(data, folder, "darwin"), folded);
}

}  // namespace
}  // namespace morvika::transaction
