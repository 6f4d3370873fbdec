/*
 * Tests path comparison, bundle detection, command running, installing, file and folder
 * replacement, uninstalling and the repair of interrupted replacements against real files in
 * temporary folders. Rig builds a Self for a chosen system with its own home and records each
 * external command in calls, answering through onExec. Because the Windows replacement uses only
 * renames and removes, it runs on this host too. Non-empty folders stand in for executables that
 * cannot be deleted while running, and InTempCwd turns Windows paths into plain names under a
 * temporary folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "selfupdate/selfupdate.hpp"
#include "selfupdate/testrig.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"

namespace morvika::selfupdate {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using namespace testrig;

// Returns 0 when stat fails. A matching inode before and after shows the file was neither
// rewritten nor replaced.
ino_t inode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SamePath, CleaningAndLetterCaseBySystem) {
  struct Case {
    std::string goos, a, b;
    bool same;
  };
  // Linux and FreeBSD compare exactly after cleaning, so "/opt//m/y/../x" becomes "/opt/m/x" but
  // case still matters. Windows and macOS fold case, and Windows also treats "/" and "\" alike
  // while keeping drive letters apart.
  const Case cases[] = {
      {"linux", "/opt/m/./x", "/opt//m/y/../x", true},
      {"linux", "/opt/M/x", "/opt/m/x", false},
      {"freebsd", "/opt/M/x", "/opt/m/x", false},
      {"windows", R"(C:\Users\Kim\AppData\Local\Morvika\Updater\MorvikaUpdater.exe)",
       "c:/users/kim/appdata/local/morvika/updater/MORVIKAUPDATER.EXE", true},
      {"windows", R"(C:\Users\Kim\a\..\b.exe)", R"(C:\USERS\KIM\B.EXE)", true},
      {"windows", R"(C:\a.exe)", R"(D:\a.exe)", false},
      {"darwin", "/Users/Kim/Library/Morvika Updater.app", "/users/kim/library/morvika updater.APP",
       true},
      // Simple folding reaches beyond ASCII: Σ, final ς and σ are one letter, so are the
      // Kelvin sign and K; ß does not expand to ss.
      {"darwin", "/Users/Ärger/ΣΊΣΥΦΟΣ/\u212Aelvin", "/users/ärger/σίσυφος/kelvin", true},
      {"darwin", "/a/straße", "/a/STRASSE", false},
      {"linux", "/Users/Ärger", "/users/ärger", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samePath(c.goos, c.a, c.b), c.same) << c.goos << " " << c.a << " " << c.b;
  }
}

// Each path is resolved by canonical first; a path that does not exist is kept and only cleaned,
// so "/no/such/dir/../exe" still equals "/no/such/exe".
TEST(SamePath, ResolvesLinksAndKeepsWhatDoesNotResolve) {
  TempDir t;
  write_text(t.sub("real/exe"), "x");
  fs::create_directory_symlink(t.sub("real"), t.sub("alias"));
  EXPECT_TRUE(samePath("linux", t.sub("alias/exe"), t.sub("real/exe")));
  // canonical resolves alias before applying "..", so "alias/../real/exe" becomes the real file by
  // way of alias's parent.
  EXPECT_TRUE(samePath("linux", t.sub("alias/../real/exe"), t.sub("real/exe")));
  EXPECT_FALSE(samePath("linux", t.sub("alias/exe"), t.sub("real/other")));
  EXPECT_TRUE(samePath("linux", "/no/such/dir/../exe", "/no/such/exe"));
}

TEST(BundleOf, OnlyTheExactAppLayout) {
  // Only the exact case of "Contents" and "MacOS" and a ".app" ending count. For
  // "MacOS/morvika-updater" the parents become "." and no bundle is found.
  const std::pair<std::string, std::string> cases[] = {
      {"/Apps/Morvika Updater.app/Contents/MacOS/morvika-updater", "/Apps/Morvika Updater.app"},
      {"/Apps/Other.app/Contents/MacOS/whatever", "/Apps/Other.app"},
      {"/Apps/Morvika Updater.app/contents/MacOS/morvika-updater", ""},
      {"/Apps/Morvika Updater.app/Contents/macos/morvika-updater", ""},
      {"/Apps/Morvika Updater.App/Contents/MacOS/morvika-updater", ""},
      {"/Apps/Morvika Updater/Contents/MacOS/morvika-updater", ""},
      {"/usr/local/bin/morvika-updater", ""},
      {"MacOS/morvika-updater", ""},
  };
  for (const auto& [exe, want] : cases)
    EXPECT_EQ(bundleOf(exe), want) << exe;
}

TEST(RunCmd, NamesTheProgramTheFailureAndTheTrimmedOutput) {
  EXPECT_TRUE(runCmd("/bin/sh", {"-c", "echo fine"}));

  // Standard output and error are captured together and trimmed at both ends, so "  out \nerr\n"
  // becomes "out \nerr".
  auto failed = runCmd("/bin/sh", {"-c", "echo '  out '; echo err >&2; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sh: exit status 3 out \nerr");
  EXPECT_EQ(failed.error().sentinel(), Sentinel::none);

  auto missing = runCmd("/no/such/ditto", {"a", "b"});
  ASSERT_FALSE(missing);
  // A program that cannot be started gets the start error after its base name, and the format
  // leaves a trailing space.
  EXPECT_EQ(missing.error().text(), "ditto: fork/exec /no/such/ditto: no such file or directory ");
}

TEST(Install, CopiesTheRunningProgramAndReplacesAnOlderCopy) {
  Rig r("linux");
  r.exe = r.home.sub("Downloads/morvika-updater");
  write_text(r.exe, "program v1");
  ::chmod(r.exe.c_str(), 0600);
  const std::string dst = r.home.sub(".local/share/morvika/updater/morvika-updater");
  ASSERT_EQ(r.self.InstalledExe(), dst);
  EXPECT_FALSE(r.self.Installed());

  auto got = r.self.Install();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, dst);
  EXPECT_TRUE(r.self.Installed());
  EXPECT_EQ(read_text(dst), "program v1");
  EXPECT_EQ(perm(dst), 0755u);
  EXPECT_FALSE(there(dst + ".new"));

  write_text(r.exe, "program v2");
  ASSERT_TRUE(r.self.Install());
  EXPECT_EQ(read_text(dst), "program v2");
  EXPECT_FALSE(there(dst + ".new"));
  EXPECT_FALSE(there(dst + ".old"));
  // On Linux installing runs no external command.
  EXPECT_TRUE(r.calls.empty());
}

TEST(Install, RunningAsTheInstalledCopyCopiesNothing) {
  Rig r("linux");
  const std::string dst = r.self.InstalledExe();
  write_text(dst, "installed");
  // The inode is recorded so the symbolic-link case below can show the installed file was not
  // replaced.
  const ino_t before = inode(dst);

  r.exe = dst;
  auto got = r.self.Install();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, dst);

  // Started through a symbolic link to the installed copy.
  r.exe = r.home.sub("bin/morvika-updater");
  fs::create_directories(r.home.sub("bin"));
  // current() resolves the link to the installed file, so samePath matches and nothing is copied.
  fs::create_symlink(dst, r.exe);
  got = r.self.Install();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, dst);
  EXPECT_EQ(inode(dst), before);
  EXPECT_EQ(read_text(dst), "installed");
  EXPECT_FALSE(there(dst + ".new"));
}

TEST(Install, OtherLetterCaseIsAnotherFileOnLinux) {
  Rig r("linux");
  const std::string dst = r.self.InstalledExe();
  write_text(dst, "installed");
  // On Linux this name differs from the installed one only in case and is a separate file, so
  // Install copies it over the installed copy.
  r.exe = r.home.sub(".local/share/morvika/updater/Morvika-Updater");
  write_text(r.exe, "other program");
  ASSERT_TRUE(r.self.Install());
  EXPECT_EQ(read_text(dst), "other program");
}

TEST(Install, OtherLetterCaseIsTheSameFileOnWindowsAndMac) {
  for (const std::string goos : {"windows", "darwin"}) {
    Rig r(goos);
    r.exe = r.self.InstalledExe();
    // The whole path is uppercased, home included. samePath folds case on both systems, so it
    // matches and nothing is created.
    for (char& c : r.exe)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(r.exe, r.self.InstalledExe());
    auto got = r.self.Install();
    ASSERT_TRUE(got) << goos << ": " << got.error().text();
    EXPECT_EQ(*got, r.self.InstalledExe()) << goos;
    EXPECT_TRUE(r.calls.empty()) << goos;
    // The home stays empty: no copy, no data folder, no leftover ".new".
    EXPECT_TRUE(fs::is_empty(r.home.path())) << goos;
  }
}

TEST(Install, ExeFailingGivesItsErrorAndNoPath) {
  Rig r("linux");
  // The error from finding the running program is returned as it is, before any folder is made.
  r.self.Exe = []() -> Result<std::string> {
    return base::fail(Error("readlink /proc/self/exe: no such file or directory"));
  };
  auto got = r.self.Install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "readlink /proc/self/exe: no such file or directory");
  EXPECT_TRUE(fs::is_empty(r.home.path()));
}

// On macOS the running bundle is copied whole with ditto (played here by a recursive copy),
// the quarantine attribute dropped, and the copy swapped in for the installed bundle.
TEST(Install, MacCopiesTheRunningBundleWithDitto) {
  Rig r("darwin");
  const std::string src = r.home.sub("Downloads/Morvika Updater.app");
  write_text(src + "/Contents/MacOS/morvika-updater", "bundle v2");
  write_text(src + "/Contents/Info.plist", "plist");
  r.exe = src + "/Contents/MacOS/morvika-updater";
  const std::string bundle = r.self.bundlePath();
  ASSERT_EQ(bundle, r.home.sub("Library/Application Support/Morvika/Morvika Updater.app"));
  write_text(bundle + "/Contents/MacOS/morvika-updater", "bundle v1");
  write_text(bundle + "/Contents/stale", "from v1");
  // ditto is played by a recursive copy into its last argument; xattr succeeds and does nothing.
  r.onExec = [](const std::vector<std::string>& call) -> Result<void> {
    if (call[0] == "/usr/bin/ditto") fs::copy(call[1], call[2], fs::copy_options::recursive);
    return {};
  };

  auto got = r.self.Install();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bundle + "/Contents/MacOS/morvika-updater");
  ASSERT_EQ(r.calls.size(), 2u);
  // The temporary bundle's name comes from ditto's last argument and must match bundle +
  // ".<digits>.<hex>.new".
  const std::string tmp = r.calls[0].back();  // a name of this copy's own
  EXPECT_THAT(tmp, MatchesRegex(bundle + "\\.[0-9]+\\.[0-9a-f]+\\.new"));
  const Calls want{{"/usr/bin/ditto", src, tmp},
                   {"/usr/bin/xattr", "-dr", "com.apple.quarantine", tmp}};
  EXPECT_EQ(r.calls, want);
  EXPECT_FALSE(there(tmp));
  EXPECT_EQ(read_text(*got), "bundle v2");
  EXPECT_EQ(read_text(bundle + "/Contents/Info.plist"), "plist");
  // The stale file is gone, so the installed bundle was replaced whole rather than merged.
  EXPECT_FALSE(there(bundle + "/Contents/stale"));
  EXPECT_FALSE(there(bundle + ".new"));
  EXPECT_FALSE(there(bundle + ".old"));
}

TEST(Install, MacDittoFailingKeepsTheInstalledBundle) {
  Rig r("darwin");
  const std::string src = r.home.sub("Downloads/Morvika Updater.app");
  write_text(src + "/Contents/MacOS/morvika-updater", "bundle v2");
  r.exe = src + "/Contents/MacOS/morvika-updater";
  const std::string bundle = r.self.bundlePath();
  write_text(bundle + "/Contents/MacOS/morvika-updater", "bundle v1");
  r.onExec = [](const std::vector<std::string>& call) -> Result<void> {
    // Leaves a partly made copy at the temporary name before failing, as an interrupted ditto
    // might.
    fs::create_directories(call.back() + "/Contents");  // a half-made copy
    return base::fail(Error("ditto: exit status 1 No space left on device"));
  };
  auto got = r.self.Install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ditto: exit status 1 No space left on device");
  // A single recorded call: xattr is skipped after a failed ditto.
  EXPECT_EQ(r.calls.size(), 1u);  // no xattr after a failed copy
  EXPECT_EQ(read_text(bundle + "/Contents/MacOS/morvika-updater"), "bundle v1");
  EXPECT_FALSE(there(bundle + ".new"));
}

TEST(Install, MacBareExecutableIsCopiedIntoTheBundle) {
  Rig r("darwin");
  // The lowercase "contents" means bundleOf finds no bundle, so the bare file is copied into the
  // installed bundle's path without ditto.
  r.exe = r.home.sub("Downloads/Morvika Updater.app/contents/MacOS/morvika-updater");
  write_text(r.exe, "bare");
  auto got = r.self.Install();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, r.self.bundlePath() + "/Contents/MacOS/morvika-updater");
  EXPECT_EQ(read_text(*got), "bare");
  EXPECT_EQ(perm(*got), 0755u);
  EXPECT_TRUE(r.calls.empty());
}

TEST(CopyExe, WriteErrorLeavesNoNewFileAndTheTargetUntouched) {
  TempDir t;
  const std::string src = t.sub("src"), dst = t.sub("inst/morvika-updater");
  write_text(src, std::string(256 * 1024, 'x'));
  write_text(dst, "installed");

  // A file-size limit makes the kernel refuse writes past 64 KiB.
  const std::string got = morvika::testing::in_child([&] {
    // With SIGXFSZ ignored, writing past the limit makes write fail with "file too large" instead
    // of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = copyExe(src, dst, "linux");
    return r ? std::string("ok") : r.error().text();
  });
  // The error names the writer's own temporary name, the target plus digits, hex and ".new".
  EXPECT_THAT(got, MatchesRegex("write " + dst + "\\.[0-9]+\\.[0-9a-f]+\\.new: file too large"));
  // Only the target remains in the folder, so the partial copy was removed.
  EXPECT_EQ(names_in(t.sub("inst")), std::vector<std::string>{"morvika-updater"});
  EXPECT_EQ(read_text(dst), "installed");

  // A missing source fails when it is opened, before any file is created, and the error is classed
  // as not found.
  auto missing = copyExe(t.sub("nope"), dst, "windows");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + t.sub("nope") + ": no such file or directory");
  EXPECT_TRUE(base::is_not_found(missing.error()));
  EXPECT_EQ(names_in(t.sub("inst")), std::vector<std::string>{"morvika-updater"});
  EXPECT_EQ(read_text(dst), "installed");
}

// The Windows form is renames and removes only, so it runs here too.
TEST(ReplaceFile, WindowsMovesTheTargetAsideInsteadOfOverwritingIt) {
  TempDir t;
  const std::string dst = t.sub("MorvikaUpdater.exe"), tmp = dst + ".new";
  write_text(dst, "running program");
  write_text(tmp, "new program");
  // The stream stays open on the file that was at dst, so reading it after the rename shows the
  // old contents were moved aside, not overwritten.
  std::ifstream running(dst);  // stands for the program that runs from dst

  ASSERT_TRUE(replaceFile(tmp, dst, "windows"));
  EXPECT_EQ(read_text(dst), "new program");
  EXPECT_FALSE(there(tmp));
  // Nothing holds ".old" undeletable here, so the final remove succeeds.
  EXPECT_FALSE(there(dst + ".old"));
  std::string seen;
  std::getline(running, seen);
  EXPECT_EQ(seen, "running program");

  // Without a target there is nothing to move aside.
  const std::string fresh = t.sub("fresh.exe");
  write_text(fresh + ".new", "first");
  ASSERT_TRUE(replaceFile(fresh + ".new", fresh, "windows"));
  EXPECT_EQ(read_text(fresh), "first");
}

// A target the system refuses to delete (played here by a non-empty folder, as a running
// executable is on Windows) stays behind as ".old" until CleanOld.
TEST(ReplaceFile, WindowsLeavesAnUndeletableOldCopyForCleanOld) {
  Rig r("linux");
  const std::string dst = r.self.InstalledExe();
  // The installed path is a non-empty folder, so the last removeOne of ".old" fails and the folder
  // stays behind.
  write_text(dst + "/busy", "in use");
  write_text(dst + ".new", "new program");

  ASSERT_TRUE(replaceFile(dst + ".new", dst, "windows"));
  EXPECT_EQ(read_text(dst), "new program");
  EXPECT_EQ(read_text(dst + ".old/busy"), "in use");

  // CleanOld removes ".old" as a whole tree, which the single-file remove could not do. Repair
  // does nothing here because the Rig is Linux.
  r.self.CleanOld();
  EXPECT_FALSE(there(dst + ".old"));
  EXPECT_EQ(read_text(dst), "new program");
}

TEST(ReplaceFile, WindowsFailedRenamesKeepThePreviousCopy) {
  TempDir t;
  const std::string dst = t.sub("MorvikaUpdater.exe");
  write_text(dst, "previous");

  // The new copy cannot take the target's place: the target is put back.
  auto r = replaceFile(t.sub("missing.new"), dst, "windows");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("rename {} {}: no such file or directory", t.sub("missing.new"), dst));
  EXPECT_EQ(read_text(dst), "previous");
  EXPECT_FALSE(there(dst + ".old"));

  // The target cannot be moved aside (an old copy that will not go away is in the way):
  // the new copy is removed and the target left alone.
  write_text(dst + ".old/busy", "in use");
  write_text(dst + ".new", "new");
  r = replaceFile(dst + ".new", dst, "windows");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("rename " + dst + " " + dst + ".old: "));
  EXPECT_EQ(read_text(dst), "previous");
  EXPECT_FALSE(there(dst + ".new"));
}

TEST(SwapDir, ReplacesTheFolderAndRestoresItWhenTheSwapFails) {
  TempDir t;
  const std::string dst = t.sub("App.app"), src = t.sub("App.app.new");
  write_text(dst + "/old-file", "old");
  write_text(src + "/new-file", "new");
  ASSERT_TRUE(swapDir(src, dst));
  EXPECT_EQ(read_text(dst + "/new-file"), "new");
  EXPECT_FALSE(there(dst + "/old-file"));
  EXPECT_FALSE(there(src));
  EXPECT_FALSE(there(dst + ".old"));

  // A source that cannot be renamed into place: the previous folder comes back.
  auto r = swapDir(t.sub("gone"), dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(dst + "/new-file"), "new");
  EXPECT_FALSE(there(dst + ".old"));

  // A symbolic link in the target's place is moved aside like a folder, not followed.
  fs::rename(dst, t.sub("elsewhere"));
  // symlink_status sees the link itself, so the link is what is renamed to ".old" and then
  // removed; the folder it points to keeps its files.
  fs::create_directory_symlink(t.sub("elsewhere"), dst);
  write_text(src + "/newest", "x");
  ASSERT_TRUE(swapDir(src, dst));
  EXPECT_FALSE(fs::is_symlink(dst));
  EXPECT_EQ(read_text(t.sub("elsewhere/new-file")), "new");
}

TEST(Uninstall, NothingInstalledSucceedsEverywhere) {
  // With relative Windows paths an empty cwd afterwards shows that Uninstall created nothing on
  // any system.
  InTempCwd cwd;  // Windows paths are plain names here
  for (const std::string goos : {"linux", "windows", "darwin", "freebsd"}) {
    Rig r(goos);
    auto got = r.self.Uninstall();
    EXPECT_TRUE(got) << goos << ": " << got.error().text();
  }
  EXPECT_TRUE(fs::is_empty(cwd.dir.path()));
}

TEST(Uninstall, RemovesTheCopyAndLeftoversButNothingElse) {
  Rig r("linux");
  const std::string dst = r.self.InstalledExe();
  write_text(dst, "installed");
  write_text(dst + ".new", "half");
  write_text(dst + ".old/busy", "leftover");
  // Other files in the data folder are not touched; only the copy and its ".new" and ".old"
  // leftovers go.
  write_text(r.self.dataDir() + "/targets.json", "{}");
  ASSERT_TRUE(r.self.Uninstall());
  EXPECT_FALSE(there(dst));
  EXPECT_FALSE(there(dst + ".new"));
  EXPECT_FALSE(there(dst + ".old"));
  EXPECT_EQ(read_text(r.self.dataDir() + "/targets.json"), "{}");

  Rig mac("darwin");
  const std::string bundle = mac.self.bundlePath();
  write_text(mac.self.InstalledExe(), "installed");
  write_text(bundle + ".old/Contents/x", "leftover");
  ASSERT_TRUE(mac.self.Uninstall());
  EXPECT_FALSE(there(bundle));
  EXPECT_FALSE(there(bundle + ".old"));
  // On macOS only the bundle and its leftovers are removed, and the data folder stays.
  EXPECT_TRUE(there(mac.self.dataDir()));
}

// A copy that cannot be deleted (a non-empty folder plays the running executable) is moved
// aside on Windows; elsewhere the removal's error is returned.
TEST(Uninstall, UndeletableCopyIsMovedAsideOnWindowsOnly) {
  {
    InTempCwd cwd;
    Rig r("windows");
    // An empty home makes the installed path relative, so it lands in the temporary cwd.
    r.self.Home = "";
    const std::string exe = r.self.InstalledExe();
    ASSERT_EQ(exe, R"(AppData\Local\Morvika\Updater\MorvikaUpdater.exe)");
    // A non-empty folder at the installed path makes removeOne fail; on Windows the rename to
    // ".old" then counts as success.
    write_text(exe + "/busy", "running");
    auto got = r.self.Uninstall();
    EXPECT_TRUE(got) << got.error().text();
    EXPECT_FALSE(there(exe));
    EXPECT_EQ(read_text(exe + ".old/busy"), "running");
  }
  Rig r("linux");
  const std::string exe = r.self.InstalledExe();
  write_text(exe + "/busy", "running");
  auto got = r.self.Uninstall();
  ASSERT_FALSE(got);
  // On Linux the removal's error is returned, and nothing is moved aside.
  EXPECT_EQ(got.error().text(), "remove " + exe + ": directory not empty");
  EXPECT_FALSE(there(exe + ".old"));
}

// A replacement cut off between moving the copy aside and moving the new one in leaves no
// installed program; the next run puts the old one back.
TEST(Repair, PutsBackACopyCutOffBetweenTheTwoRenames) {
  struct Case {
    std::string name, goos;
    std::vector<std::string> before;  // files (suffixes of the unit's path) left behind
    bool installed;                   // afterwards
  } cases[] = {
      {"windows, cut off", "windows", {".old", ".4242.00ab.new"}, true},
      {"windows, cut off with the earlier fixed name", "windows", {".old", ".new"}, true},
      // An uninstall on Windows leaves a running copy as ".old" on purpose.
      {"windows, uninstalled while running", "windows", {".old"}, false},
      {"darwin, cut off", "darwin", {".old/Contents/MacOS/morvika-updater"}, true},
      // A single rename replaces the copy here; a ".old" is nothing of ours.
      {"linux", "linux", {".old", ".4242.00ab.new"}, false},
  };
  // On Windows ".old" is put back only when a sibling named after the program and ending in ".new"
  // exists, whether it has a unique or the fixed name. On macOS a missing bundle with an ".old"
  // beside it is enough, and Linux never restores.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InTempCwd cwd;  // Windows paths are plain names here
    Rig r(c.goos);
    r.self.Home = "";
    const std::string unit = r.self.unitPath();
    for (const auto& suffix : c.before)
      write_text(unit + suffix, "v1");
    r.self.Repair();
    // Installed checks the program inside the unit, so on macOS the restored bundle must contain
    // it.
    EXPECT_EQ(r.self.Installed(), c.installed);
    if (c.installed) {
      EXPECT_EQ(read_text(r.self.InstalledExe()), "v1");
      EXPECT_FALSE(there(unit + ".old"));
    }
  }
}

TEST(CleanOld, RepairsFirstAndSparesCopiesBeingPrepared) {
  InTempCwd cwd;
  Rig r("windows");
  r.self.Home = "";
  const std::string exe = r.self.InstalledExe();
  write_text(exe + ".old", "v1");
  write_text(exe + ".1.0a.new", "left by a killed run");
  // Aged by an hour, this ".new" counts as stale, while the one written just now is taken for a
  // copy still being prepared.
  fs::last_write_time(exe + ".1.0a.new", fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_text(exe + ".2.0b.new", "being written right now");
  r.self.CleanOld();
  // Repair ran first and restored ".old", because a ".new" sibling was there.
  EXPECT_EQ(read_text(exe), "v1");
  // Only the restored copy and the fresh ".new" remain: ".old" was renamed away and the stale copy
  // removed.
  EXPECT_EQ(names_in(cwd.dir.path()), (std::vector<std::string>{exe, exe + ".2.0b.new"}));
}

}  // namespace
}  // namespace morvika::selfupdate
