/*
 * Checks how Compose turns a Summary into per-folder lines and a headline in English and Korean,
 * how RetryOf sorts errors into retry advice, and how pickFolder runs the Windows folder dialog.
 * Summaries are built inline by the outcome, code and with helpers, and each case is composed once
 * per language. The picker tests pass a FakeShell runner that records every command and returns a
 * set answer, so no real process starts except in the last check.
 */
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "ui/retry.hpp"
#include "ui/summary.hpp"

namespace morvika::ui {
namespace {

using update::Action;

// Fills only the fields Compose reads in these cases. Unrestored, Kept, Held and Result keep their
// defaults unless a case sets them afterwards.
update::Outcome outcome(std::string dir, std::string from, std::string to, Action action,
                        std::optional<Error> err = std::nullopt) {
  update::Outcome o;
  o.Dir = std::move(dir);
  o.From = std::move(from);
  o.To = std::move(to);
  o.Action = action;
  o.Err = std::move(err);
  return o;
}

// One Summary with the lines and headline expected for each language. An empty headline means
// Compose is expected to give none for that summary.
struct ComposeCase {
  std::string name;
  Summary summary;
  std::vector<std::string> en;
  std::string enHeadline;
  std::vector<std::string> ko;
  std::string koHeadline;
};

// A Summary with only its exit code set. The cases below pair 0 with success, 2 with verification,
// 3 with not found or nothing picked, 4 with a write failure, 5 with permission, 6 with network
// and 7 with busy, while 1 and 9 give no headline.
Summary code(int c) {
  Summary s;
  s.Code = c;
  return s;
}

// Takes the Summary by value, lets change edit the copy and returns it, so each case builds on
// code(c) inside the initializer list without a named variable.
Summary with(Summary s, auto&& change) {
  change(s);
  return s;
}

// The order of lines is checked as well as their text, since the test compares whole vectors.
TEST(Compose, LinesAndHeadlineInBothLanguages) {
  const std::vector<ComposeCase> cases = {
      {"all current",
       with(code(0),
            [](Summary& s) {
              s.Latest = "2.1.0";
              // The Newer folder's line names its own version (v3.0.0). The headline still reports
              // Latest, because no folder was updated.
              s.Outcomes = {outcome("/a", "2.1.0", "2.1.0", Action::UpToDate),
                            outcome("/b", "2.1.0", "2.1.0", Action::UpToDate),
                            outcome("/c", "3.0.0", "2.1.0", Action::Newer)};
            }),
       {"· /a: already up to date (v2.1.0)", "· /b: already up to date (v2.1.0)",
        "· /c: newer version (v3.0.0), left as is"},
       "Already up to date (v2.1.0).",
       {"· /a: 이미 최신(v2.1.0)", "· /b: 이미 최신(v2.1.0)",
        "· /c: 더 새 버전(v3.0.0)이라 그대로 둠"},
       "이미 최신(v2.1.0)입니다."},
      {"one updated, one skipped",
       with(code(0),
            [](Summary& s) {
              s.Latest = "2.1.0";
              // The NotMorvika folder gets a skip line but is not counted, so the headline says 1
              // profile.
              s.Outcomes = {outcome("/a", "2.0.0", "2.1.0", Action::Update),
                            outcome("/n", "", "2.1.0", Action::NotMorvika)};
            }),
       {"· /a: v2.0.0 → v2.1.0", "· /n: not a Morvika folder, skipped"},
       "Updated Morvika in 1 Chrome profile(s) to v2.1.0. The extension reloads within 20 seconds.",
       {"· /a: v2.0.0 → v2.1.0", "· /n: Morvika 폴더가 아니라 건너뜀"},
       "크롬 1곳을 v2.1.0 로 바꿨습니다. 확장이 20초 안에 다시 올라옵니다."},
      {"failed updates are not counted",
       with(code(0),
            [](Summary& s) {
              s.Latest = "2.1.0";
              // /b carries an error, so only /a and /c count: 3 updates minus 1 failure gives "2
              // Chrome profile(s)". The failed line shows the error's text.
              s.Outcomes = {outcome("/a", "2.0.0", "2.1.0", Action::Update),
                            outcome("/b", "2.0.0", "2.1.0", Action::Update,
                                    base::wrapw(Sentinel::write, "disk full")),
                            outcome("/c", "2.0.0", "2.1.0", Action::Update)};
            }),
       {"· /a: v2.0.0 → v2.1.0", "· /b: failed (write: disk full)", "· /c: v2.0.0 → v2.1.0"},
       "Updated Morvika in 2 Chrome profile(s) to v2.1.0. The extension reloads within 20 seconds.",
       {"· /a: v2.0.0 → v2.1.0", "· /b: 실패(write: disk full)", "· /c: v2.0.0 → v2.1.0"},
       "크롬 2곳을 v2.1.0 로 바꿨습니다. 확장이 20초 안에 다시 올라옵니다."},
      // After the watch: one word on the reload, whichever it saw.
      {"updated, the browser seen running it",
       with(code(0),
            [](Summary& s) {
              s.Latest = "2.1.0";
              // "running" replaces the sentence about reloading within 20 seconds with one saying
              // the browser runs the new version.
              s.Watched = "running";
              s.Outcomes = {outcome("/a", "2.0.0", "2.1.0", Action::Update)};
            }),
       {"· /a: v2.0.0 → v2.1.0"},
       "Updated Morvika in 1 Chrome profile(s) to v2.1.0; the browser is running it now.",
       {"· /a: v2.0.0 → v2.1.0"},
       "크롬 1곳을 v2.1.0 로 바꿨고, 브라우저가 새 버전을 실행하고 있습니다."},
      {"updated, nothing seen",
       with(code(0),
            [](Summary& s) {
              s.Latest = "2.1.0";
              // "unknown" gives the same headline as an empty Watched: the 20-second reload
              // sentence.
              s.Watched = "unknown";
              s.Outcomes = {outcome("/a", "2.0.0", "2.1.0", Action::Update)};
            }),
       {"· /a: v2.0.0 → v2.1.0"},
       "Updated Morvika in 1 Chrome profile(s) to v2.1.0. The extension reloads within 20 seconds.",
       {"· /a: v2.0.0 → v2.1.0"},
       "크롬 1곳을 v2.1.0 로 바꿨습니다. 확장이 20초 안에 다시 올라옵니다."},
      {"updated, then put back by the watch",
       with(code(4),
            [](Summary& s) {
              s.Latest = "2.1.0";
              s.Outcomes = {outcome("/a", "2.0.0", "2.1.0", Action::Update)};
              // Restore lines come before the outcome lines. Code 4 with a Restore gives the
              // did-not-start headline, even though /a's own line still shows the update.
              s.Restores = {{"/a", "2.1.0", "2.0.0", "refused-load"}};
            }),
       {"· /a: 2.1.0 did not start, put back to 2.0.0", "· /a: v2.0.0 → v2.1.0"},
       "Morvika 2.1.0 did not start in the browser, so the previous version was put back. To run "
       "it again, press the reload button (↻) of Morvika in chrome://extensions, or restart the "
       "browser.",
       {"· /a: v2.1.0 가 실행되지 않아 v2.0.0 로 되돌림", "· /a: v2.0.0 → v2.1.0"},
       "Morvika v2.1.0 가 브라우저에서 실행되지 않아 이전 버전으로 되돌렸습니다. 이전 버전을 다시 "
       "실행하려면 chrome://extensions 에서 Morvika 의 새로고침 버튼(↻)을 누르거나 브라우저를 "
       "다시 시작해 주세요."},
      {"only skipped and an unknown action",
       with(code(0),
            [](Summary& s) {
              s.Latest = "2.1.0";
              // An Action value outside the enum gets the same skip line as NotMorvika. With
              // nothing updated, the headline falls back to "already up to date" with Latest.
              s.Outcomes = {outcome("/n", "", "2.1.0", static_cast<Action>(9))};
            }),
       {"· /n: not a Morvika folder, skipped"},
       "Already up to date (v2.1.0).",
       {"· /n: Morvika 폴더가 아니라 건너뜀"},
       "이미 최신(v2.1.0)입니다."},
      {"another code keeps the updated lines",
       with(code(4),
            [](Summary& s) {
              s.Latest = "2.1.0";
              // Under code 4 the successful /a line is still listed. The headline is the
              // write-failure one, because /b's error is a write error wrapping plain text.
              s.Outcomes = {outcome("/a", "2.0.0", "2.1.0", Action::Update),
                            outcome("/b", "2.0.0", "2.1.0", Action::Update,
                                    base::wrapw(Sentinel::write, "rename"))};
            }),
       {"· /a: v2.0.0 → v2.1.0", "· /b: failed (write: rename)"},
       "Could not replace the files, so everything was put back as it was. Trying again later "
       "can help.",
       {"· /a: v2.0.0 → v2.1.0", "· /b: 실패(write: rename)"},
       "파일을 바꾸지 못해 원래대로 되돌렸습니다. 잠시 뒤 다시 실행하면 될 수 있습니다."},
      {"a folder that could not be put back is not said to be",
       with(code(4),
            [](Summary& s) {
              s.Latest = "2.1.0";
              s.Outcomes = {outcome("/a", "2.0.0", "2.1.0", Action::Update,
                                    base::wrapw(Sentinel::write, "disk full"))};
              // Unrestored empties the headline in both languages, so Compose never says a folder
              // was put back when it may hold a mix of versions.
              s.Outcomes[0].Unrestored = true;
            }),
       {"· /a: failed (write: disk full)"},
       "",
       {"· /a: 실패(write: disk full)"},
       ""},
      {"rollback restored two, one failed",
       with(code(0),
            [](Summary& s) {
              // During a rollback each line says "restored" with the outcome's From, whether its
              // Action is Update or Newer. The headline count comes from Restored (2), not from
              // the number of outcomes.
              s.Rollback = true;
              s.Restored = 2;
              s.Outcomes = {outcome("/a", "2.0.0", "", Action::Update),
                            outcome("/b", "1.9.0", "", Action::Newer),
                            outcome("/c", "", "", Action::Update, Error::of(Sentinel::no_backup))};
            }),
       {"· /a: restored (v2.0.0)", "· /b: restored (v1.9.0)",
        "· /c: failed (there is no backup to restore)"},
       "Restored the previous backup in 2 Chrome profile(s). The extension reloads within 20 "
       "seconds.",
       {"· /a: 되돌림(v2.0.0)", "· /b: 되돌림(v1.9.0)", "· /c: 실패(되돌릴 백업이 없습니다)"},
       "크롬 2곳을 직전 백업으로 되돌렸습니다. 확장이 20초 안에 다시 올라옵니다."},
      {"rollback kept a file the person changed since the update",
       with(code(0),
            [](Summary& s) {
              s.Rollback = true;
              s.Restored = 1;
              s.Outcomes = {outcome("/a", "2.0.0", "", Action::Update)};
              // Kept files are joined with ", " into one extra line that follows the folder's
              // restored line.
              s.Outcomes[0].Kept = {"js/added.js", "notes.txt"};
            }),
       {"· /a: restored (v2.0.0)", "· /a: kept js/added.js, notes.txt, changed since the update"},
       "Restored the previous backup in 1 Chrome profile(s). The extension reloads within 20 "
       "seconds.",
       {"· /a: 되돌림(v2.0.0)",
        "· /a: 업데이트 뒤에 바뀐 js/added.js, notes.txt 은(는) 지우지 "
        "않고 두었습니다"},
       "크롬 1곳을 직전 백업으로 되돌렸습니다. 확장이 20초 안에 다시 올라옵니다."},
      {"rollback without backup, before the picker row",
       with(code(3),
            [](Summary& s) {
              // Rollback decides code 3's headline: the no-backup text wins over the
              // nothing-picked text that PickTried alone would give in the next case.
              s.Rollback = true;
              s.PickTried = true;
            }),
       {},
       "There is no backup to restore. Running it again as it is will not help.",
       {},
       "되돌릴 백업이 없습니다. 그대로 다시 실행해서는 나아지지 않습니다."},
      {"nothing picked",
       with(code(3), [](Summary& s) { s.PickTried = true; }),
       {},
       "No Morvika extension folder was chosen, so nothing was changed. Check its location under "
       "Details for Morvika in chrome://extensions, then open the updater again. Running it again "
       "as it is will not help.",
       {},
       "Morvika 확장 폴더를 고르지 않아 아무것도 바꾸지 않았습니다. chrome://extensions 의 "
       "Morvika 「세부정보」에서 위치를 확인한 뒤 다시 열어 주세요. 그대로 다시 실행해서는 "
       "나아지지 않습니다."},
      {"not found",
       code(3),
       {},
       "Could not find the Morvika extension folder. Check its location under Details for Morvika "
       "in chrome://extensions. Running it again as it is will not help.",
       {},
       "Morvika 확장 폴더를 찾지 못했습니다. chrome://extensions 의 Morvika 「세부정보」에서 "
       "위치를 확인해 주세요. 그대로 다시 실행해서는 나아지지 않습니다."},
      {"verify",
       code(2),
       {},
       "Could not verify the downloaded file, so nothing was changed. Trying again will not "
       "help: the download is not what the maker of Morvika published. Please tell the maker.",
       {},
       "받은 파일을 확인하지 못해 아무것도 바꾸지 않았습니다. 다시 실행해도 나아지지 않습니다. "
       "받은 파일이 Morvika 제작자가 내놓은 것과 다르니 제작자에게 알려 주세요."},
      {"blocked",
       with(code(5), [](Summary& s) { s.Blocked = true; }),
       {},
       "Morvika Updater couldn't find Morvika because your Mac didn't allow access. Open it again "
       "and click Allow when asked, or choose the folder yourself. It is remembered after that. "
       "Running it again as it is will not help.",
       {},
       "맥의 허용을 받지 못해 Morvika 폴더를 찾지 못했습니다. 다시 열어 맥이 물으면 「허용」을 "
       "누르거나, 폴더를 직접 골라 주세요. 한 번 고르면 기억합니다. 그대로 다시 실행해서는 "
       "나아지지 않습니다."},
      {"needs permission",
       code(5),
       {},
       "Allow Morvika Updater in System Settings → Privacy & Security → Files and Folders. "
       "Running it again as it is will not help.",
       {},
       "시스템 설정 → 개인정보 보호 및 보안 → 파일 및 폴더에서 Morvika Updater 를 허용해 주세요. "
       "그대로 다시 실행해서는 나아지지 않습니다."},
      {"network",
       code(6),
       {},
       T("en", "network") + " Trying again later can help.",
       {},
       T("ko", "network") + " 잠시 뒤 다시 실행하면 될 수 있습니다."},
      {"release not on the server yet",
       with(code(6),
            [](Summary& s) {
              // The outcome's error text saying the release is not available yet turns the network
              // headline into the not-on-server one, naming Latest (v1.1.0). The plain code 6 case
              // above uses the translated "network" text plus the retry-later advice.
              s.Latest = "1.1.0";
              update::Outcome o;
              o.Dir = "/ext";
              o.Action = update::Action::Update;
              o.Err =
                  base::wrapw(Sentinel::network, "not available yet: \"https://x/a.zip\" → 404");
              s.Outcomes.push_back(o);
            }),
       {"· /ext: failed (network: not available yet: \"https://x/a.zip\" → 404)"},
       "The files of v1.1.0 are not on the server yet, so nothing was changed. The next check "
       "tries again.",
       {"· /ext: 실패(network: not available yet: \"https://x/a.zip\" → 404)"},
       "v1.1.0 파일이 아직 서버에 올라오지 않아 아무것도 바꾸지 않았습니다. 다음 확인 때 다시 "
       "받습니다."},
      {"busy",
       code(7),
       {},
       "An update is already running. Trying again later can help.",
       {},
       "이미 업데이트 중입니다. 잠시 뒤 다시 실행하면 될 수 있습니다."},
      {"bad command line", code(1), {}, "", {}, ""},
      {"unknown code", with(code(9), [](Summary& s) { s.Rollback = true; }), {}, "", {}, ""},
  };
  // Every expectation streams c.name, so a failure shows which case and which language broke.
  for (const auto& c : cases) {
    const Composed en = Compose("en", c.summary);
    EXPECT_EQ(en.lines, c.en) << c.name;
    EXPECT_EQ(en.headline, c.enHeadline) << c.name;
    const Composed ko = Compose("ko", c.summary);
    EXPECT_EQ(ko.lines, c.ko) << c.name;
    EXPECT_EQ(ko.headline, c.koHeadline) << c.name;
  }
}

// A runner standing in for PowerShell: records the call and answers as told.
struct FakeShell {
  // By default each call succeeds with an empty ProcessResult. Each entry in calls holds the
  // program followed by its arguments.
  Result<sys::ProcessResult> answer = sys::ProcessResult{};
  std::vector<std::vector<std::string>> calls;

  Runner runner() {
    // The lambda captures this, so the FakeShell must outlive the Runner it hands out. Each call
    // returns a copy of answer as it is at that moment.
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      return answer;
    };
  }
};

// PowerShell by its absolute path in the system folder (the usual one when this host has no
// Windows system folder).
std::string powershellPath() {
  const std::string sys = platform::system_dir();
  return (sys.empty() ? "C:\\Windows\\System32" : sys) +
         "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

TEST(Compose, AWriteFailuresHeadlineSaysWhetherTryingAgainCanHelp) {
  // Wraps an OS error code in the write sentinel, which is the shape a failed file write takes
  // inside an outcome.
  const auto os = [](std::errc e) {
    return base::wrapw(Sentinel::write, Error::os(std::make_error_code(e), "write /a/x.js"));
  };
  // Each case lists the errors of the failed folders and one fragment of the headline expected in
  // each language. A read-only disk gets the same advice as a full one.
  const struct {
    std::string name;
    std::vector<Error> errors;
    std::string en, ko;
  } cases[] = {
      {"disk full", {os(std::errc::no_space_on_device)}, "while the disk is full", "빈 공간이"},
      {"read-only disk",
       {os(std::errc::read_only_file_system)},
       "while the disk is full",
       "빈 공간이"},
      {"no permission",
       {os(std::errc::permission_denied)},
       "this account may not change",
       "권한이 없어"},
      {"a busy file",
       {os(std::errc::device_or_resource_busy)},
       "Trying again later can help.",
       "잠시 뒤 다시"},
      // A full disk on one folder decides, whatever the first folder met.
      {"busy, then full",
       {os(std::errc::device_or_resource_busy), os(std::errc::no_space_on_device)},
       "while the disk is full",
       "빈 공간이"},
  };
  // Each error becomes an Update outcome under code 4. The headline must always open with "Could
  // not replace the files" and then carry the advice chosen by the error kind.
  for (const auto& c : cases) {
    Summary s = code(4);
    s.Latest = "2.1.0";
    for (const Error& e : c.errors)
      s.Outcomes.push_back(outcome("/a", "2.0.0", "2.1.0", Action::Update, e));
    const std::string en = Compose("en", s).headline;
    EXPECT_TRUE(en.starts_with("Could not replace the files")) << c.name << ": " << en;
    EXPECT_NE(en.find(c.en), std::string::npos) << c.name << ": " << en;
    const std::string ko = Compose("ko", s).headline;
    EXPECT_NE(ko.find(c.ko), std::string::npos) << c.name << ": " << ko;
  }
}

// Network errors and the locked sentinel map to later. Verification errors map to maker, whatever
// their text. The permission sentinel and an OS operation_not_permitted map to permission. OS
// no_space_on_device and io_error map to disk. A write sentinel wrapping plain text maps to later.
TEST(RetryOf, ByTheErrorsKind) {
  const struct {
    Error err;
    Retry want;
  } cases[] = {
      {base::wrapw(Sentinel::network, "timeout"), Retry::later},
      {base::wrapw(Sentinel::network, "503"), Retry::later},
      {Error::of(Sentinel::locked), Retry::later},
      {base::wrapw(Sentinel::verify, "서명이 맞지 않음"), Retry::maker},
      {base::wrapw(Sentinel::verify, "zip 주소 응답 403"), Retry::maker},
      {base::wrapw(Sentinel::permission, "/a"), Retry::permission},
      {Error::os(std::make_error_code(std::errc::operation_not_permitted), "rename"),
       Retry::permission},
      {Error::os(std::make_error_code(std::errc::no_space_on_device), "write"), Retry::disk},
      {Error::os(std::make_error_code(std::errc::io_error), "write"), Retry::disk},
      {base::wrapw(Sentinel::write, "rename"), Retry::later},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RetryOf(c.err), c.want) << c.err.text();
}

TEST(PickFolder, RunsTheWindowsDialogWithTheQuotedPrompt) {
  FakeShell shell;
  // The output is padded with CRLF and spaces on both sides; pickFolder is expected to strip them
  // and return the bare path. The prompt's single quotes are doubled inside the PowerShell
  // single-quoted string.
  shell.answer = sys::ProcessResult{"", "\r\n  C:\\Users\\kim\\Downloads\\morvika-extension \r\n"};
  const auto [path, chosen] = pickFolder("Kim's 'folder'", "windows", shell.runner());
  EXPECT_TRUE(chosen);
  EXPECT_EQ(path, "C:\\Users\\kim\\Downloads\\morvika-extension");
  ASSERT_EQ(shell.calls.size(), 1u);
  // The command sets UTF-8 console output so non-ASCII paths come back intact. It uses -STA
  // because the Windows Forms folder dialog needs a single-threaded apartment. It prints
  // SelectedPath only when the dialog returns OK.
  EXPECT_EQ(shell.calls[0],
            (std::vector<std::string>{
                powershellPath(), "-NoProfile", "-STA", "-NonInteractive", "-Command",
                "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Add-Type -AssemblyName "
                "System.Windows.Forms; $d = New-Object System.Windows.Forms.FolderBrowserDialog; "
                "$d.Description = 'Kim''s ''folder'''; if ($d.ShowDialog() -eq "
                "[System.Windows.Forms.DialogResult]::OK) { $d.SelectedPath }"}));
}

TEST(PickFolder, NothingChosen) {
  struct Case {
    std::string name;
    Result<sys::ProcessResult> answer;
  };
  // Output that is only whitespace, a failed script whose first field is set even though it
  // printed a path, and a runner that fails outright all give an empty path and false.
  const std::vector<Case> cases = {
      {"cancelled", sys::ProcessResult{"", " \r\n"}},
      {"script failed", sys::ProcessResult{"exit status 1", "C:\\half"}},
      {"PowerShell missing",
       base::fail(Error("exec: \"powershell.exe\": executable file not found in %PATH%"))},
  };
  for (const auto& c : cases) {
    FakeShell shell{c.answer, {}};
    EXPECT_EQ(pickFolder("p", "windows", shell.runner()), std::make_pair(std::string(), false))
        << c.name;
  }
  // Other systems have no dialog and run nothing.
  for (const char* goos : {"darwin", "linux", ""}) {
    FakeShell shell{sys::ProcessResult{"", "/home/kim"}, {}};
    EXPECT_EQ(pickFolder("p", goos, shell.runner()), std::make_pair(std::string(), false));
    EXPECT_TRUE(shell.calls.empty()) << goos;
  }
  // The real runner on a system without PowerShell.
  EXPECT_FALSE(pickFolder("p", "windows").second);
}

}  // namespace
}  // namespace morvika::ui
