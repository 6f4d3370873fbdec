// The Windows forms of the platform queries, the file helpers and the child-process runner,
// run on Windows (wine). The first argument is the helper program (helper.cpp).
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discover/discover.hpp"
#include "platform/platform.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"
#include "sys/wide_windows.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/windows/junction.hpp"

#include "sys/posix_windows.hpp"  // last: its stat is the one the update code calls

namespace morvika {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

std::string g_helper;

TEST(Process, ArgumentsReachTheChildExactly) {
  // Spaces, quotes, backslashes before quotes and at the end, an empty argument and Korean
  // text each come back byte for byte from the child's UTF-16 command line.
  const std::vector<std::string> args = {
      "plain",    "two words", "say \"hi\"", R"(C:\dir\)", R"(C:\dir with space\)",
      R"(a\\"b)", "",          "한글 폴더",  "tab\there",  "-NoProfile"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = sys::run_process(g_helper, argv, sys::Capture::stdout_only);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok()) << r->failure;
  std::string want;
  for (const auto& a : args)
    want += a + "\n";
  EXPECT_EQ(r->output, want);
}

TEST(Process, CombinedOutputAndExitStatus) {
  auto both = sys::run_process(g_helper, {"args", "x"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->output, "x\nstderr\n");

  auto failed = sys::run_process(g_helper, {"exit", "3"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure, "exit status 3");
  EXPECT_FALSE(failed->ok());
}

TEST(Process, StartFailuresNameTheProgram) {
  auto bare = sys::run_process("no-such-program-here", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(),
            "exec: \"no-such-program-here\": executable file not found in %PATH%");
  EXPECT_TRUE(base::is_not_found(bare.error()));

  auto path = sys::run_process("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().text(), ::testing::StartsWith("fork/exec C:\\no\\such\\program.exe: "));
  EXPECT_TRUE(base::is_not_found(path.error()));
}

TEST(Process, BareNamesComeOnlyFromTheSystemFolder) {
  // A "cmd.exe" lying in the current folder is not the one started: the system's is, with
  // ".exe" added to the bare name.
  testing::TempDir tmp;
  std::filesystem::copy_file(sys::path_of(g_helper), tmp.path() / "cmd.exe");
  wchar_t before[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(::SetCurrentDirectoryW(tmp.path().c_str()));
  auto r = sys::run_process("cmd", {"/c", "echo", "found"});
  ::SetCurrentDirectoryW(before);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok()) << r->failure << " " << r->output;
  EXPECT_THAT(r->output, HasSubstr("found"));

  const std::string system = platform::system_dir();
  ASSERT_FALSE(system.empty());
  EXPECT_TRUE(std::filesystem::exists(sys::path_of(system + "\\cmd.exe")));
}

TEST(Platform, ProcessLiveness) {
  EXPECT_TRUE(platform::pid_alive(platform::current_pid()));
  EXPECT_FALSE(platform::pid_alive(0));
  EXPECT_FALSE(platform::pid_alive(-1));
  EXPECT_FALSE(platform::pid_alive(0x100000000LL));

  // A child that has ended: its id no longer names a running process.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + std::filesystem::path(g_helper).wstring() + L"\" exit 0";
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  const long long pid = pi.dwProcessId;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);  // the last handle: the process object goes away
  EXPECT_FALSE(platform::pid_alive(pid));
}

// Runs the helper's console mode in a child without a console or standard handles, as a
// windowed program started from a shortcut is, or with its output in a file.
std::string console_child(int mode, bool output_to_file) {
  testing::TempDir tmp;
  const std::filesystem::path result = tmp.path() / "result.txt";
  const std::filesystem::path out = tmp.path() / "out.txt";
  std::wstring line = L"\"" + std::filesystem::path(g_helper).wstring() + L"\" console " +
                      std::to_wstring(mode) + L" \"" + result.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE file = INVALID_HANDLE_VALUE;
  if (output_to_file) {
    file =
        ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;
    si.hStdError = file;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, output_to_file, DETACHED_PROCESS,
                        nullptr, nullptr, &si, &pi)) {
    return "cannot start";
  }
  ::WaitForSingleObject(pi.hProcess, 30000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  std::string text = testing::read_text(result);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

TEST(Console, PreparedOnlyWhenNothingTakesTheOutput) {
  // Mode 0 (a background run) leaves everything alone.
  EXPECT_THAT(console_child(0, false), ::testing::StartsWith("unchanged "));
  // Output already going to a file: nothing is attached or created.
  EXPECT_THAT(console_child(2, true), ::testing::StartsWith("unchanged "));
  // No parent console to attach to: mode 1 gives up, mode 2 makes a console of its own that
  // asks questions and waits at the end. (Wine without a display keeps no code page or title
  // for such a console, so those are not checked here.)
  EXPECT_THAT(console_child(1, false), ::testing::StartsWith("unchanged "));
  EXPECT_THAT(console_child(2, false), ::testing::StartsWith("can_ask=1 hold_open=1 "));
}

TEST(Platform, UserAndPaths) {
  EXPECT_EQ(platform::user_id(), -1);
  const std::string user = platform::user_name();
  EXPECT_THAT(user, HasSubstr("\\"));
  EXPECT_NE(user.front(), '\\');
  EXPECT_NE(user.back(), '\\');

  const char* profile = std::getenv("USERPROFILE");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(platform::home_dir(), profile);

  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_THAT(*exe, EndsWith("windows_unit_tests.exe"));
  EXPECT_TRUE(std::filesystem::exists(sys::path_of(*exe)));

  EXPECT_FALSE(platform::windows_korean());  // wine answers 0x0409, English (US)
}

TEST(Files, Utf8PathsRoundTrip) {
  testing::TempDir tmp;
  const std::string dir = tmp.str() + "\\한글\\깊은 폴더";
  ASSERT_TRUE(sys::make_dirs(dir));
  ASSERT_TRUE(sys::make_dirs(dir));  // already there: fine
  const std::string file = dir + "\\상태.json";
  EXPECT_EQ(sys::text_of(sys::path_of(file)), file);
  EXPECT_EQ(sys::parent_of(file), dir);
  ASSERT_TRUE(sys::replace_file(file, "first"));
  ASSERT_TRUE(sys::replace_file(file, "second\r\n"));  // over an existing file, bytes kept
  auto back = sys::read_file(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "second\r\n");
  EXPECT_FALSE(std::filesystem::exists(sys::path_of(file + ".tmp")));
  // The folder carries its name as given, as the file system lists it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(sys::path_of(tmp.str() + "\\한글")))
    names.push_back(sys::text_of(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"깊은 폴더"});

  ASSERT_TRUE(sys::remove_if_exists(file));
  ASSERT_TRUE(sys::remove_if_exists(file));  // missing: fine
  auto gone = sys::read_file(file);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is_not_found(gone.error()));
}

TEST(Files, StatCountsEveryNameOfAFile) {
  // The guard against writing in place into a file a backup shares rests on this count.
  testing::TempDir t;
  const std::string a = t.sub("a.js"), b = t.sub("b.js");
  ASSERT_TRUE(sys::write_file(a, "x"));
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1);
  ASSERT_TRUE(::CreateHardLinkW(sys::widen(b).c_str(), sys::widen(a).c_str(), nullptr));
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2);
  ASSERT_EQ(lstat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2);
  ASSERT_EQ(stat(t.str().c_str(), &st), 0);  // a folder is not asked
}

TEST(Files, FailuresKeepTheirMeaning) {
  testing::TempDir tmp;
  const std::string file = tmp.str() + "\\plain";
  ASSERT_TRUE(sys::write_file(file, "x"));
  auto under_file = sys::make_dirs(file + "\\sub");
  ASSERT_FALSE(under_file);

  // A file held open without delete sharing cannot be replaced: a permission refusal.
  HANDLE h = ::CreateFileW(sys::path_of(file).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto busy = sys::replace_file(file, "y");
  ::CloseHandle(h);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::is_permission(busy.error())) << busy.error().text();
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "plain.tmp"));
  EXPECT_EQ(*sys::read_file(file), "x");
}

TEST(Files, JunctionsAreLinksThatRemovalNeverEnters) {
  testing::TempDir tmp;
  const std::string outside = tmp.str() + "\\바깥";
  ASSERT_TRUE(sys::make_dirs(outside + "\\deeper"));
  ASSERT_TRUE(sys::write_file(outside + "\\keep.txt", "keep"));
  ASSERT_TRUE(sys::write_file(outside + "\\deeper\\also.txt", "also"));
  const std::string tree = tmp.str() + "\\tree";
  ASSERT_TRUE(sys::make_dirs(tree + "\\sub"));
  ASSERT_TRUE(sys::write_file(tree + "\\sub\\file.txt", "x"));
  const std::string link = tree + "\\sub\\링크";
  const auto made = testing::make_junction(sys::widen(link), sys::widen(outside));
  ASSERT_NE(made, testing::Made::none);
  ASSERT_EQ(*sys::read_file(link + "\\keep.txt"), "keep") << "the junction leads outside";

  EXPECT_EQ(*sys::kind_of(link), sys::Kind::link);
  EXPECT_EQ(*sys::kind_of(outside), sys::Kind::directory);

  auto removed = sys::remove_all(tree);
  EXPECT_EQ(*sys::read_file(outside + "\\keep.txt"), "keep");
  EXPECT_EQ(*sys::read_file(outside + "\\deeper\\also.txt"), "also");
  if (made == testing::Made::junction) {
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*sys::kind_of(tree), sys::Kind::missing);
    EXPECT_TRUE(sys::remove_all(tree)) << "a missing tree is removed already";
  } else {
    // Wine 8 cannot remove a host link to a folder that holds files: the removal stops at it.
    EXPECT_FALSE(removed);
    EXPECT_EQ(*sys::kind_of(link), sys::Kind::link);
  }
}

// A profile folder in a temporary browser root whose "Preferences" names folder.
bool add_profile(const std::string& root, const std::wstring& profile, const std::string& folder) {
  const std::wstring dir = sys::widen(root) + L"\\" + profile;
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) return false;
  std::string escaped;
  for (char c : folder) {
    escaped += c;
    if (c == '\\') escaped += c;
  }
  const std::string json =
      R"({"extensions":{"settings":{"hkheiohhgjlaapbdbboeappgkgnjeakm":{"path":")" + escaped +
      R"("}}}})";
  const HANDLE h = ::CreateFileW((dir + L"\\Preferences").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const bool ok = ::WriteFile(h, json.data(), static_cast<DWORD>(json.size()), &wrote, nullptr);
  ::CloseHandle(h);
  return ok;
}

constexpr std::string_view kId = "hkheiohhgjlaapbdbboeappgkgnjeakm";

TEST(Scan, AHeldPreferencesFileIsNoRefusedAccess) {
  // An antivirus or backup tool holding "Preferences" without sharing makes its read fail;
  // that is no refusal the user could lift by granting access.
  testing::TempDir tmp;
  const std::string root = tmp.str() + "\\User Data";
  const std::string ext = tmp.str() + "\\ext";
  ASSERT_TRUE(sys::make_dirs(root));
  ASSERT_TRUE(sys::make_dirs(ext));
  ASSERT_TRUE(add_profile(root, L"Default", ext));
  const std::wstring prefs = sys::widen(root + "\\Default\\Preferences");
  const HANDLE held = ::CreateFileW(prefs.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto read = sys::read_file(sys::narrow(prefs));
  const auto found = discover::Scan({{"Chrome", root}}, kId, "windows");
  ::CloseHandle(held);

  ASSERT_FALSE(read);
  EXPECT_FALSE(base::is_permission(read.error())) << read.error().text();
  EXPECT_TRUE(found.targets.empty());
  EXPECT_TRUE(found.deniedData.empty());
  EXPECT_TRUE(found.deniedFolders.empty());
}

TEST(Scan, AFolderNameWithoutUtf8FormIsSkipped) {
  // An unpaired surrogate has no UTF-8 form: converting the name throws in std::filesystem.
  const std::filesystem::path lone(std::wstring(L"bad\xD800name"));
  EXPECT_THROW((void)sys::text_of(lone), std::exception);
  EXPECT_FALSE(sys::convertible_text_of(lone).has_value());

  // A browser root holding such a profile folder between two good ones.
  testing::TempDir tmp;
  const std::string root = tmp.str() + "\\User Data";
  const std::string a = tmp.str() + "\\a";
  const std::string z = tmp.str() + "\\z";
  for (const auto& d : {root, a, z})
    ASSERT_TRUE(sys::make_dirs(d));
  ASSERT_TRUE(add_profile(root, L"Default", a));
  ASSERT_TRUE(add_profile(root, L"Profile 2", z));
  if (!add_profile(root, lone.wstring(), tmp.str() + "\\unreachable")) {
    GTEST_SKIP() << "this file system keeps no unpaired surrogate in a name (wine)";
  }

  const auto found = discover::Scan({{"Chrome", root}}, kId, "windows");
  ASSERT_EQ(found.targets.size(), 2u);
  EXPECT_EQ(found.targets[0].Dir, a);
  EXPECT_EQ(found.targets[1].Dir, z);
  EXPECT_TRUE(found.deniedData.empty());
}

}  // namespace
}  // namespace morvika

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: windows_unit_tests HELPER\n");
    return 2;
  }
  morvika::g_helper = argv[1];
  if (morvika::g_helper.starts_with('/')) {  // a build-machine path: wine shows / as Z:
    morvika::g_helper = "Z:" + morvika::g_helper;
    for (char& c : morvika::g_helper) {
      if (c == '/') c = '\\';
    }
  }
  return RUN_ALL_TESTS();
}
