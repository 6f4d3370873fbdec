#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "platform/platform.hpp"
#include "ui/console.hpp"

namespace morvika::ui {
namespace {

// A console over a typed input, with a stand-in for the folder dialog.
struct Fixture {
  std::istringstream in;
  std::ostringstream out;
  std::vector<std::string> dialogPrompts;
  std::pair<std::string, bool> dialogAnswer{"", false};
  console ui;

  Fixture(const Lang& l, std::string input, bool ask, bool wait = false, bool terminal = false)
      : in(std::move(input)),
        ui(
            l, in, out, ask, wait,
            [this](const std::string& prompt) {
              dialogPrompts.push_back(prompt);
              return dialogAnswer;
            },
            terminal) {}

  // What is left of the input after the operation.
  std::string rest() {
    std::string r;
    std::getline(in, r, '\0');
    return r;
  }
};

const std::string kFolderEn =
    "Your Mac needs to allow Morvika Updater to open the folder that holds Morvika (Downloads, "
    "Documents or Desktop).\n\nIf you clicked Allow when asked, click Search Again. If you clicked "
    "Don't Allow, click Open Settings, turn that folder on under Morvika Updater in Files & "
    "Folders, then click Search Again.\n";
const std::string kAppDataKo =
    "크롬에 깔린 Morvika 위치를 읽으려면 맥의 허락이 한 번 필요합니다(맥이 「데이터 접근이 "
    "차단됨」 "
    "알림을 띄웠을 수 있습니다).\n\n「설정 열기」를 누르면 「파일 및 폴더」가 열립니다. Morvika "
    "Updater 아래 「Google Chrome」을 켠 뒤 「다시 찾기」를 누르세요.\n\n또는 「폴더 직접 "
    "고르기」로 morvika-extension 폴더를 고르세요. 한 번 고르면 기억합니다.\n";
const std::string kRetryEn =
    "Press Enter to search again, or type n to enter the folder path yourself: ";
const std::string kRetryKo = "Enter 를 누르면 다시 찾고, n 을 넣으면 폴더 경로를 직접 넣습니다: ";

TEST(Console, AskBlocked) {
  struct Case {
    Lang l;
    Blocked kind;
    bool ask;
    std::string input;
    Action want;
    std::string printed;
    std::string rest;
  };
  const auto folder = Blocked::BlockedFolder;
  const auto appData = Blocked::BlockedAppData;
  const std::vector<Case> cases = {
      {"en", folder, true, "\nmore\n", Action::ActionRetry, kFolderEn + kRetryEn, "more\n"},
      {"en", folder, true, "N\n", Action::ActionPick, kFolderEn + kRetryEn, ""},
      {"en", folder, true, " n \r\n", Action::ActionPick, kFolderEn + kRetryEn, ""},
      {"en", folder, true, "no\n", Action::ActionRetry, kFolderEn + kRetryEn, ""},
      {"en", folder, true, "n", Action::ActionPick, kFolderEn + kRetryEn, ""},
      {"en", folder, true, "", Action::ActionPick, kFolderEn + kRetryEn, ""},
      {"en", folder, false, "\n", Action::ActionPick, kFolderEn, "\n"},
      {"en", static_cast<Blocked>(7), false, "", Action::ActionPick, kFolderEn, ""},
      {"ko", appData, true, "ㄴ\n", Action::ActionRetry, kAppDataKo + kRetryKo, ""},
      {"ko", appData, true, "n\n", Action::ActionPick, kAppDataKo + kRetryKo, ""},
      {"ko", appData, false, "", Action::ActionPick, kAppDataKo, ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.l, c.input, c.ask);
    EXPECT_EQ(f.ui.AskBlocked(c.kind), c.want) << c.l << " '" << c.input << "'";
    EXPECT_EQ(f.out.str(), c.printed) << c.l << " '" << c.input << "'";
    EXPECT_EQ(f.rest(), c.rest) << c.l << " '" << c.input << "'";
  }
}

const std::string kNotFoundEn =
    "Could not find the Morvika extension folder. Check its location under Details for Morvika in "
    "chrome://extensions.\n";
const std::string kNotFoundKo =
    "Morvika 확장 폴더를 찾지 못했습니다. chrome://extensions 의 Morvika 「세부정보」에서 위치를 "
    "확인해 주세요.\n";
const std::string kPickLineEn = "Type the folder path and press Enter (leave empty to close): ";
const std::string kPickLineKo = "폴더 경로를 넣고 Enter 를 누르세요(비우면 닫기): ";

TEST(Console, PickDir) {
  struct Case {
    std::string name;
    Lang l;
    std::pair<std::string, bool> dialog;
    bool ask;
    std::string input;
    std::pair<std::string, bool> want;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"dialog answers", "en", {"C:\\ext", true}, true, "typed\n", {"C:\\ext", true}, kNotFoundEn},
      {"double quotes",
       "en",
       {},
       true,
       "\"/Users/kim/Downloads/morvika-extension\"\n",
       {"/Users/kim/Downloads/morvika-extension", true},
       kNotFoundEn + kPickLineEn},
      {"single quotes and blanks",
       "ko",
       {},
       true,
       "  '/home/kim/a b'  \r\n",
       {"/home/kim/a b", true},
       kNotFoundKo + kPickLineKo},
      {"mixed quotes at the ends only",
       "en",
       {},
       true,
       "\"'/x \"y\"'\"\n",
       {"/x \"y", true},
       kNotFoundEn + kPickLineEn},
      {"only quotes", "en", {}, true, "\"'\"\n", {"", true}, kNotFoundEn + kPickLineEn},
      {"empty answer", "ko", {}, true, "\n", {"", false}, kNotFoundKo + kPickLineKo},
      {"blank answer", "en", {}, true, " \t\n", {"", false}, kNotFoundEn + kPickLineEn},
      {"end of input", "en", {}, true, "", {"", false}, kNotFoundEn + kPickLineEn},
      {"last line without line end", "en", {}, true, "/p", {"/p", true}, kNotFoundEn + kPickLineEn},
      {"may not ask", "en", {}, false, "/p\n", {"", false}, kNotFoundEn},
  };
  for (const auto& c : cases) {
    Fixture f(c.l, c.input, c.ask);
    f.dialogAnswer = c.dialog;
    EXPECT_EQ(f.ui.PickDir(), c.want) << c.name;
    EXPECT_EQ(f.out.str(), c.printed) << c.name;
    EXPECT_EQ(f.dialogPrompts, std::vector<std::string>{T(c.l, "pickPrompt")}) << c.name;
  }
  Fixture f("ko", "", true);
  (void)f.ui.PickDir();
  EXPECT_EQ(f.dialogPrompts, std::vector<std::string>{
                                 "Morvika 확장 폴더(morvika-extension)를 골라 주세요. 그 폴더가 든 "
                                 "폴더(예: 다운로드)를 골라도 됩니다."});
}

update::Outcome updated(std::string dir) {
  update::Outcome o;
  o.Dir = std::move(dir);
  o.From = "2.0.0";
  o.To = "2.1.0";
  o.Action = update::Action::Update;
  return o;
}

Summary finished(int code, bool canAuto, bool autoEnabled) {
  Summary s;
  s.Outcomes = {updated("/a")};
  s.Latest = "2.1.0";
  s.Code = code;
  s.CanAuto = canAuto;
  s.AutoEnabled = autoEnabled;
  return s;
}

const std::string kAskOnEn = "Get updates automatically from now on? (Y/n) ";
const std::string kAskOffEn = "Automatic updates are on. Turn them off? (y/N) ";
const std::string kAskOnKo = "앞으로 자동으로 받을까요? (Y/n) ";
const std::string kAskOffKo = "자동 업데이트가 켜져 있습니다. 끌까요? (y/N) ";

TEST(Console, DoneAnswersTheAutomaticUpdateQuestion) {
  struct Case {
    Lang l;
    bool autoEnabled;
    std::string input;
    bool want;
  };
  const std::vector<Case> cases = {
      {"en", false, "\n", true},        {"en", false, "Y\n", true},
      {"en", false, "  yes  \n", true}, {"ko", false, "네\n", true},
      {"ko", false, "ㅇ\n", true},      {"ko", false, "ㅛ\n", true},
      {"ko", false, "예\r\n", true},    {"en", false, "YES", true},
      {"en", false, "n\n", false},      {"en", false, "no\n", false},
      {"en", false, "yep\n", false},    {"en", false, "", false},
      {"en", true, "\n", false},        {"en", true, "y\n", true},
      {"ko", true, "Y\n", true},        {"ko", true, "N\n", false},
      {"en", true, "", false},          {"ko", true, "아니요\n", false},
  };
  for (const auto& c : cases) {
    Fixture f(c.l, c.input, true);
    EXPECT_EQ(f.ui.Done(finished(0, true, c.autoEnabled)), c.want)
        << c.l << " auto=" << c.autoEnabled << " '" << c.input << "'";
    const std::string question = c.l == "ko" ? (c.autoEnabled ? kAskOffKo : kAskOnKo)
                                             : (c.autoEnabled ? kAskOffEn : kAskOnEn);
    const std::string headline =
        c.l == "ko" ? "크롬 1곳을 v2.1.0 로 바꿨습니다. 확장이 20초 안에 다시 올라옵니다.\n"
                    : "Updated Morvika in 1 Chrome profile(s) to v2.1.0. The extension reloads "
                      "within 20 seconds.\n";
    EXPECT_EQ(f.out.str(), "· /a: v2.0.0 → v2.1.0\n" + headline + question) << c.input;
  }
}

TEST(Console, DoneAsksOnlyAfterAnUpdateRunThatMaySwitch) {
  Summary rollback;
  rollback.Rollback = true;
  rollback.Restored = 1;
  rollback.CanAuto = true;
  rollback.Outcomes = {updated("/a")};
  Summary busy;
  busy.Code = 7;
  struct Case {
    std::string name;
    Summary summary;
    bool ask;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"verify failed", finished(2, true, false), true,
       "· /a: v2.0.0 → v2.1.0\nCould not verify the downloaded file, so nothing was changed. "
       "Trying again will not help: the download is not what the maker of Morvika published. "
       "Please tell the maker.\n"},
      {"rollback", rollback, true,
       "· /a: restored (v2.0.0)\nRestored the previous backup in 1 Chrome profile(s). The "
       "extension reloads within 20 seconds.\n"},
      {"cannot switch", finished(0, false, false), true,
       "· /a: v2.0.0 → v2.1.0\nUpdated Morvika in 1 Chrome profile(s) to v2.1.0. The extension "
       "reloads within 20 seconds.\n"},
      {"may not ask", finished(0, true, true), false,
       "· /a: v2.0.0 → v2.1.0\nUpdated Morvika in 1 Chrome profile(s) to v2.1.0. The extension "
       "reloads within 20 seconds.\n"},
      {"failed lock", busy, true, "An update is already running. Trying again later can help.\n"},
      {"bad command line", finished(1, true, false), true, "· /a: v2.0.0 → v2.1.0\n"},
  };
  for (const auto& c : cases) {
    Fixture f("en", "y\n", c.ask);
    EXPECT_FALSE(f.ui.Done(c.summary)) << c.name;
    EXPECT_EQ(f.out.str(), c.printed) << c.name;
    EXPECT_EQ(f.rest(), "y\n") << c.name << ": nothing is read";
  }
}

TEST(Console, PlainLinesAndClose) {
  Fixture en("en", "", true);
  en.ui.Start();
  en.ui.Waiting();
  en.ui.Message("a line 100% as given");
  en.ui.Close();
  EXPECT_EQ(en.out.str(),
            "Checking for Morvika updates…\n"
            "If your Mac asks for access to a folder, click Allow. Morvika Updater needs it to "
            "open and update the Morvika folder.\n"
            "a line 100% as given\n");

  Fixture ko("ko", "", true);
  ko.ui.Start();
  ko.ui.Waiting();
  EXPECT_EQ(ko.out.str(),
            "Morvika 업데이트 확인 중…\n"
            "맥이 폴더 접근을 물으면 「허용」을 눌러 주세요. Morvika 폴더를 열고 바꾸는 데 "
            "필요합니다.\n");

  // Close waits for exactly one line, and only when it is to hold the window open.
  for (const auto& [l, wait, printed, rest] :
       std::vector<std::tuple<Lang, bool, std::string, std::string>>{
           {"en", true, "Press Enter to close.", "second\n"},
           {"ko", true, "Enter 를 누르면 닫힙니다.", "second\n"},
           {"en", false, "", "first\nsecond\n"},
       }) {
    Fixture f(l, "first\nsecond\n", true, wait);
    f.ui.Close();
    EXPECT_EQ(f.out.str(), printed);
    EXPECT_EQ(f.rest(), rest);
  }
  Fixture closed("en", "", true, true);
  closed.ui.Close();  // end of input does not hang or fail
  EXPECT_EQ(closed.out.str(), "Press Enter to close.");
}

// The wait for the browser after an update: one line drawn over itself on a terminal and
// wiped before what comes next, a single plain line elsewhere.
TEST(Console, WatchingSaysWhatItWaitsForAndHowLongAtMost) {
  const std::string en30 = "Update done. Waiting for the browser to start 1.1.0 (at most 30 s)…";
  const std::string en9 = "Update done. Waiting for the browser to start 1.1.0 (at most 9 s)…";
  Fixture term("en", "", true, false, true);
  term.ui.Watching("1.1.0", 30);
  term.ui.Watching("1.1.0", 9);
  term.ui.Message("next");
  const std::string blank(columns(en30), ' ');
  EXPECT_EQ(term.out.str(), "\r" + en30 + "\r" + en9 + " " + "\r" + blank + "\r" + "next\n");

  Fixture plain("en", "", true);
  plain.ui.Watching("1.1.0", 30);
  plain.ui.Watching("1.1.0", 29);
  plain.ui.Message("next");
  EXPECT_EQ(plain.out.str(), en30 + "\nnext\n");

  // Korean takes two columns a syllable: the wipe covers the whole line.
  Fixture ko("ko", "", true, false, true);
  ko.ui.Watching("1.1.0", 30);
  ko.ui.Message("next");
  const std::string ko30 = "업데이트 완료. 브라우저의 v1.1.0 실행을 기다립니다(최대 30초)…";
  EXPECT_EQ(ko.out.str(), "\r" + ko30 + "\r" + std::string(62, ' ') + "\rnext\n");
}

TEST(Console, ReadLineKeepsTypedAheadInput) {
  Fixture f("en", "  first \r\n\n\u3000third\u3000\nlast", true);
  using R = std::pair<std::string, bool>;
  EXPECT_EQ(f.ui.readLine(), R("first", true));
  EXPECT_EQ(f.ui.readLine(), R("", true));
  EXPECT_EQ(f.ui.readLine(), R("third", true));
  EXPECT_EQ(f.ui.readLine(), R("last", true));
  EXPECT_EQ(f.ui.readLine(), R("", false));
  EXPECT_EQ(f.ui.readLine(), R("", false));
}

// Input that ends once, as Ctrl+Z typed at a console does, and then goes on.
class EndsOnce final : public std::streambuf {
 public:
  explicit EndsOnce(std::string after) : after_(std::move(after)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!ended_) {
      ended_ = true;
      return traits_type::eof();
    }
    if (after_.empty() || gptr() == after_.data() + after_.size()) return traits_type::eof();
    setg(after_.data(), after_.data(), after_.data() + after_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string after_;
  bool ended_ = false;
};

TEST(Console, OneEndOfInputAnswersOnlyOneQuestion) {
  EndsOnce buf("네\n\n");
  std::istream in(&buf);
  std::ostringstream out;
  console ui("ko", in, out, true, true,
             [](const std::string&) { return std::make_pair(std::string(), false); });
  EXPECT_EQ(ui.AskBlocked(Blocked::BlockedFolder), Action::ActionPick);
  EXPECT_TRUE(ui.Done(finished(0, true, false))) << "the next question reads again";
  ui.Close();
  EXPECT_EQ(ui.readLine(), std::make_pair(std::string(), false)) << "Close took the last line";
}

TEST(Console, YesWords) {
  for (const char* y : {"y", "yes", "ㅇ", "ㅛ", "네", "예"})
    EXPECT_TRUE(yes(y)) << y;
  for (const char* n : {"", "n", "no", "Y", "YES", "ye", "yess", "아니요", " y"}) {
    EXPECT_FALSE(yes(n)) << n;
  }
}

TEST(New, PicksTheFrontEnd) {
  EXPECT_TRUE(ConsoleSwitches{}.can_ask);
  EXPECT_FALSE(ConsoleSwitches{}.hold_open);

  auto silent = New(true, "en");
  ASSERT_NE(dynamic_cast<Silent*>(silent.get()), nullptr);
  EXPECT_EQ(silent->AskBlocked(Blocked::BlockedFolder), Action::ActionPick);
  EXPECT_EQ(silent->AskBlocked(Blocked::BlockedAppData), Action::ActionPick);
  EXPECT_EQ(silent->PickDir(), std::make_pair(std::string(), false));
  EXPECT_FALSE(silent->Done(finished(0, true, false)));

  // The console is bound to the process's standard streams and to the switches.
  std::istringstream typed("answer\nleft\n");
  std::ostringstream shown;
  auto* oldIn = platform::std_in().rdbuf(typed.rdbuf());
  auto* oldOut = platform::std_out().rdbuf(shown.rdbuf());
  auto c = New(false, "en", ConsoleSwitches{.can_ask = false, .hold_open = true});
  const Action a = c->AskBlocked(Blocked::BlockedFolder);
  c->Close();
  platform::std_in().rdbuf(oldIn);
  platform::std_out().rdbuf(oldOut);

  ASSERT_NE(dynamic_cast<console*>(c.get()), nullptr);
  EXPECT_EQ(a, Action::ActionPick);
  EXPECT_EQ(shown.str(), kFolderEn + "Press Enter to close.");
  std::string rest;
  std::getline(typed, rest, '\0');
  EXPECT_EQ(rest, "left\n") << "only Close read a line";
}

}  // namespace
}  // namespace morvika::ui
