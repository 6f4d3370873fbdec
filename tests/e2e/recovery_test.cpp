// What happens to a folder between a crash and the next run, with the built updater killed
// (SIGKILL through strace) in the middle of writing the extension folder: a person's own
// repair, a relative --dir, a folder that is unplugged or replaced, the person's own files,
// and restores that relink the backed-up files.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_text;
using testing::Tree;
using testing::write_text;
const auto tree = testing::tree_of;

using Files = std::map<std::string, std::string>;

class Recovery : public ::testing::Test {
 protected:
  Stage st;
  fs::path saved = st.root() / "saved";
  Files oldFiles, newFiles;
  Tree original, updated;

  void SetUp() override {
    if (!fs::exists("/usr/bin/strace"))
      GTEST_SKIP() << "strace is not installed (scripts/setup.sh)";
    for (int i = 0; i < 6; ++i) {
      oldFiles[fmt::format("js/part{}.js", i)] = fmt::format("// part {} of 1.0\n", i);
      newFiles[fmt::format("js/part{}.js", i)] = fmt::format("// part {} of 2.0, longer\n", i);
    }
    oldFiles["background.js"] = "// worker 1.0\n";
    oldFiles["sw-build.json"] = "{\"version\": \"1.0\"}\n";
    newFiles["background.js"] = "// worker 2.0\n";
    newFiles["sw-build.json"] = "{\"version\": \"2.0\"}\n";
    newFiles["img/logo.svg"] = "<svg/>";
    fill(oldFiles, "1.0");
    original = tree(st.ext());
    st.publish_zip("2.0", testing::release_zip("2.0", newFiles));
    st.serve();
    Files all = newFiles;
    all["manifest.json"] = testing::extension_manifest("2.0");
    for (const auto& [rel, text] : all)
      updated[rel] = "f:" + text;
  }

  // Writes files (and the manifest of version v) into the extension folder in place, as cp
  // does, keeping the folder itself.
  void fill(const Files& files, const std::string& v) {
    fs::create_directories(st.ext());
    for (const auto& [rel, text] : files)
      write_text(st.ext() / rel, text);
    write_text(st.ext() / "manifest.json", testing::extension_manifest(v));
  }

  // The folder's contents and the data directory, kept and put back; the folder itself (its
  // identity) stays.
  void save() {
    fs::remove_all(saved);
    fs::create_directories(saved / "data");
    fs::copy(st.ext(), saved / "ext", fs::copy_options::recursive);
    if (fs::exists(st.data_dir()))
      fs::copy(st.data_dir(), saved / "data", fs::copy_options::recursive);
  }
  void load() {
    for (const auto& e : fs::directory_iterator(st.ext()))
      fs::remove_all(e.path());
    fs::copy(saved / "ext", st.ext(), fs::copy_options::recursive);
    fs::remove_all(st.data_dir());
    fs::copy(saved / "data", st.data_dir(), fs::copy_options::recursive);
  }

  // An update (args, from cwd) killed at the middle one of its renames into the folder: some
  // files are at the new version, the rest still the old ones, shared with the backup.
  void killMidUpdate(const std::vector<std::string>& args = {}, const fs::path& cwd = {}) {
    save();
    const std::vector<int> at = st.calls_into("rename", st.ext(), args, cwd);
    load();
    ASSERT_GE(at.size(), 6u);
    st.updater_at(args, cwd, fmt::format("rename:{}", at[at.size() / 2]));
    ASSERT_FALSE(testing::names_in(st.data_dir() / "journal").empty()) << "no change left open";
    const Tree mixed = tree(st.ext());
    ASSERT_NE(mixed, original);
    ASSERT_NE(mixed, updated);
  }

  fs::path slot() {
    const auto names = testing::names_in(st.data_dir() / "backup");
    EXPECT_EQ(names.size(), 1u);
    return st.data_dir() / "backup" / (names.empty() ? "" : names[0]);
  }

  std::string journal() {
    std::string all;
    for (const std::string& n : testing::names_in(st.data_dir() / "journal"))
      all += read_text(st.data_dir() / "journal" / n);
    return all;
  }
};

TEST_F(Recovery, APersonsInPlaceRepairAfterACrashIsKeptAndNeverRestoredAsAMix) {
  killMidUpdate();
  // The person copies the new release over the folder; cp writes into the files that are
  // there, among them the ones the backup still shares.
  fill(newFiles, "2.0");
  const Tree repaired = tree(st.ext());
  ASSERT_EQ(repaired, updated);

  const Exit next = st.updater({});
  EXPECT_EQ(next.code, 0) << next.out << next.err << st.log();
  EXPECT_EQ(tree(st.ext()), repaired) << "the repair stands: no old file comes back";
  EXPECT_TRUE(testing::names_in(st.data_dir() / "journal").empty());

  // The backup was written into: it is never given back.
  const Exit back = st.updater({"--rollback"});
  EXPECT_EQ(back.code, 4) << back.out << back.err;
  EXPECT_EQ(tree(st.ext()), repaired);
  EXPECT_THAT(back.out + back.err + st.log(), HasSubstr("changed after it was made"));
}

TEST_F(Recovery, AChangedBackupWaitsUntilTheFolderIsWholeAgain) {
  killMidUpdate();
  // An editor saves one of the files not yet replaced in place: the backup changes with it.
  const fs::path shared = st.ext() / "js" / "part5.js";
  struct stat sb {};
  ASSERT_EQ(::stat(shared.c_str(), &sb), 0);
  ASSERT_GT(sb.st_nlink, 1u) << "the kill came after the file was replaced";
  write_text(shared, "// the person's own fix\n");
  const Tree mixed = tree(st.ext());

  const Exit next = st.updater({});
  EXPECT_EQ(next.code, 4) << next.out << next.err;
  EXPECT_EQ(tree(st.ext()), mixed) << "nothing is written into the folder";
  EXPECT_THAT(st.log(), HasSubstr("다시 설치하면"));
  EXPECT_FALSE(journal().empty()) << "the record stays";
  EXPECT_EQ(st.updater({"--rollback"}).code, 4);
  EXPECT_EQ(tree(st.ext()), mixed);

  // The person puts version 1.0 back by hand: the next run finds the folder whole and goes on.
  fill(oldFiles, "1.0");
  fs::remove_all(st.ext() / "img");
  const Exit fixed = st.updater({});
  EXPECT_EQ(fixed.code, 0) << fixed.out << fixed.err << st.log();
  EXPECT_EQ(tree(st.ext()), updated);
}

TEST_F(Recovery, ARelativeFolderIsRecordedAndRecoveredWhereItIs) {
  const fs::path parent = st.ext().parent_path();
  killMidUpdate({"--dir", st.ext().filename().string()}, parent);
  EXPECT_THAT(journal(), HasSubstr(fmt::format("\"dir\": \"{}\"", st.ext().string())));

  // The scheduled run starts in the home folder.
  const Exit next = st.updater_at({}, st.home());
  EXPECT_EQ(next.code, 0) << next.out << next.err << st.log();
  EXPECT_FALSE(fs::exists(st.home() / st.ext().filename())) << "no folder made elsewhere";
  EXPECT_EQ(tree(st.ext()), updated);
  const Exit back = st.updater_at({"--rollback"}, st.home());
  EXPECT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_EQ(tree(st.ext()), original);
}

TEST_F(Recovery, ARecordWithARelativeFolderIsNeverActedOn) {
  killMidUpdate();
  // As an earlier version wrote it.
  const fs::path record =
      st.data_dir() / "journal" / testing::names_in(st.data_dir() / "journal")[0];
  std::string text = read_text(record);
  const std::string abs = fmt::format("\"{}\"", st.ext().string());
  text.replace(text.find(abs), abs.size(), "\"morvika-extension\"");
  write_text(record, text);
  (void)st.updater_at({}, st.home());
  EXPECT_FALSE(fs::exists(st.home() / "morvika-extension"));
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(Recovery, RestoresKeepThePersonsOwnFiles) {
  ASSERT_EQ(st.updater({}).code, 0);
  ASSERT_EQ(tree(st.ext()), updated);
  Files own = {{"NOTES.txt", "mine\n"},
               {".git/HEAD", "ref: refs/heads/main\n"},
               {".git/objects/ab/cdef", "blob"}};
  for (const auto& [rel, text] : own)
    write_text(st.ext() / rel, text);
  const Exit back = st.updater({"--rollback"});
  EXPECT_EQ(back.code, 0) << back.out << back.err;
  Tree want = original;
  for (const auto& [rel, text] : own)
    want[rel] = "f:" + text;
  EXPECT_EQ(tree(st.ext()), want);

  // A file made between a crash and the next run stays through the recovery and a rollback.
  for (const auto& [rel, text] : own)
    fs::remove_all(st.ext() / fs::path(rel).begin()->string());
  ASSERT_EQ(tree(st.ext()), original);
  killMidUpdate();
  write_text(st.ext() / "mine.txt", "made after the crash\n");
  const Exit next = st.updater({});
  EXPECT_EQ(next.code, 0) << next.out << next.err << st.log();
  Tree after = updated;
  after["mine.txt"] = "f:made after the crash\n";
  EXPECT_EQ(tree(st.ext()), after);
  EXPECT_EQ(st.updater({"--rollback"}).code, 0);
  Tree before = original;
  before["mine.txt"] = "f:made after the crash\n";
  EXPECT_EQ(tree(st.ext()), before);
}

TEST_F(Recovery, ARestoreRelinksTheBackedUpFilesInsteadOfCopyingThem) {
  ASSERT_EQ(st.updater({}).code, 0);
  ASSERT_EQ(st.updater({"--rollback"}).code, 0);
  ASSERT_EQ(tree(st.ext()), original);
  for (const auto& [rel, text] : original) {
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((st.ext() / rel).c_str(), &a), 0) << rel;
    ASSERT_EQ(::stat((slot() / rel).c_str(), &b), 0) << rel;
    EXPECT_EQ(a.st_ino, b.st_ino) << rel << " was copied back, not relinked";
  }
}

// The folder lives on a drive mounted at its place (a bind mount here, which keeps the
// folder's identity across mounts as a drive's file system does).
class RemovableRecovery : public Recovery {
 protected:
  fs::path disk = st.root() / "disk";
  bool mounted = false;

  void SetUp() override {
    Recovery::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(disk);
    fs::copy(st.ext(), disk, fs::copy_options::recursive);
    fs::remove_all(st.ext());
    fs::create_directories(st.ext());
    if (::mount(disk.c_str(), st.ext().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "mounting needs root here";
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) (void)::umount2(st.ext().c_str(), MNT_DETACH);
  }
  void unplug() {
    ASSERT_EQ(::umount2(st.ext().c_str(), 0), 0);
    mounted = false;
  }
  void plug() {
    fs::create_directories(st.ext());
    ASSERT_EQ(::mount(disk.c_str(), st.ext().c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted = true;
  }
};

TEST_F(RemovableRecovery, AnUnpluggedFolderIsWaitedForAndNeverMadeAnew) {
  killMidUpdate();
  const Tree mixed = tree(disk);

  // Unplugged, its mount folder left empty: another folder at the same path.
  unplug();
  Exit next = st.updater({});
  EXPECT_NE(next.code, 0);
  EXPECT_TRUE(testing::names_in(st.ext()).empty()) << "nothing written into the mount folder";
  EXPECT_FALSE(journal().empty());

  // Unplugged, its mount folder removed as automounters do.
  fs::remove(st.ext());
  next = st.updater({});
  EXPECT_FALSE(fs::exists(st.ext())) << "the folder is not made again";
  EXPECT_NE(st.updater({"--rollback"}).code, 0);
  EXPECT_FALSE(fs::exists(st.ext()));
  EXPECT_FALSE(journal().empty());
  EXPECT_EQ(tree(disk), mixed);

  // Plugged in again: the change is put right and the update goes on.
  plug();
  next = st.updater({});
  EXPECT_EQ(next.code, 0) << next.out << next.err << st.log();
  EXPECT_EQ(tree(st.ext()), updated);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(st.updater({"--rollback"}).code, 0);
  EXPECT_EQ(tree(st.ext()), original);
}

TEST_F(RemovableRecovery, ARollbackGoesOnlyIntoTheFolderThatWasBackedUp) {
  ASSERT_EQ(st.updater({}).code, 0);
  unplug();
  EXPECT_NE(st.updater({"--rollback"}).code, 0);
  EXPECT_TRUE(testing::names_in(st.ext()).empty()) << "nothing written into the mount folder";
  plug();
  EXPECT_EQ(st.updater({"--rollback"}).code, 0);
  EXPECT_EQ(tree(st.ext()), original);
}

}  // namespace
}  // namespace morvika::e2e
