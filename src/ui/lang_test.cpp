/*
 * Tests for language detection, the catalogue lookup and its printf formatting, the object
 * particle and the English rewriting of error texts. The detection tests give DetectLang a
 * map-backed environment and fake probes that record or count their calls, so each case checks
 * both the answer and which system questions were asked. Most tests are tables of cases, with each
 * failure tagged by the case's name or input.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "build_settings.hpp"
#include "ui/lang.hpp"

namespace morvika::ui {
namespace {

// An environment that answers from the map and gives the empty string for any unset name, the same
// as a variable that is set but empty.
sys::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A runner that answers like "defaults read -g AppleLanguages" and records its calls.
struct FakeDefaults {
  // prints answers with output and success, exitsNonZero with output and a failed exit, and
  // cannotStart with an error and no result.
  enum Mode { prints, exitsNonZero, cannotStart } mode = prints;
  std::string output;
  // Each call as the program followed by its arguments, for checking what DetectLang ran.
  std::vector<std::vector<std::string>> calls;

  // The runner captures this, so the FakeDefaults must stay where it is and outlive the runner.
  Runner runner() {
    return [this](const std::string& program,
                  const std::vector<std::string>& args) -> Result<sys::ProcessResult> {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      if (mode == cannotStart) return base::fail(Error("exec: \"defaults\": not found"));
      // A non-empty first field marks a failed exit; the "macOS command fails" case expects
      // DetectLang to ignore the output even though it names a language.
      if (mode == exitsNonZero) return sys::ProcessResult{"exit status 1", output};
      return sys::ProcessResult{"", output};
    };
  }
};

// Two lists in the form "defaults read" prints: one with Korean first and one with English first,
// each also naming the other.
const std::string kAppleKo = "(\n    \"ko-KR\",\n    \"en-US\"\n)\n";
const std::string kAppleEn = "(\n    \"en-GB\",\n    \"ko-KR\"\n)\n";

TEST(DetectLang, FirstRuleThatAnswersWins) {
  struct Case {
    std::string name;
    std::string goos;
    std::map<std::string, std::string> env;
    FakeDefaults::Mode mac = FakeDefaults::prints;
    std::string macOutput;
    bool korean = false;
    Lang want;
  };
  // The cases cover each rule in order: the override for the exact "ko" or "en" only, Windows
  // deciding alone even against LANG, the locale variables LC_ALL, LC_MESSAGES and LANG with empty
  // ones skipped, and macOS falling back to them when the command fails, cannot start or prints
  // only blanks.
  const std::vector<Case> cases = {
      {"override en on Korean Windows",
       "windows",
       {{"MORVIKA_UPDATER_LANG", "en"}},
       {},
       "",
       true,
       "en"},
      {"override KO ignored, Windows decides",
       "windows",
       {{"MORVIKA_UPDATER_LANG", "KO"}},
       {},
       "",
       true,
       "ko"},
      {"override ko on Linux",
       "linux",
       {{"MORVIKA_UPDATER_LANG", "ko"}, {"LANG", "en_US"}},
       {},
       "",
       false,
       "ko"},
      {"override with blanks ignored",
       "linux",
       {{"MORVIKA_UPDATER_LANG", " ko"}},
       {},
       "",
       false,
       "en"},
      {"Windows English UI", "windows", {}, {}, "", false, "en"},
      {"Windows ignores LANG", "windows", {{"LANG", "ko_KR.UTF-8"}}, {}, "", false, "en"},
      {"Linux LANG only", "linux", {{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, {}, "", false, "ko"},
      {"Linux LC_ALL wins",
       "linux",
       {{"LC_ALL", "C"}, {"LC_MESSAGES", "ko_KR"}},
       {},
       "",
       false,
       "en"},
      {"Linux LC_MESSAGES before LANG",
       "linux",
       {{"LC_MESSAGES", "ko"}, {"LANG", "en_US"}},
       {},
       "",
       false,
       "ko"},
      {"Linux nothing set", "linux", {}, {}, "", false, "en"},
      {"macOS first language",
       "darwin",
       {{"LANG", "en_US"}},
       FakeDefaults::prints,
       kAppleKo,
       false,
       "ko"},
      {"macOS English first",
       "darwin",
       {{"LANG", "ko_KR"}},
       FakeDefaults::prints,
       kAppleEn,
       false,
       "en"},
      {"macOS command fails, environment decides",
       "darwin",
       {{"LANG", "ko_KR.UTF-8"}},
       FakeDefaults::exitsNonZero,
       kAppleEn,
       false,
       "ko"},
      {"macOS command missing",
       "darwin",
       {{"LC_ALL", "ko"}},
       FakeDefaults::cannotStart,
       "",
       false,
       "ko"},
      {"macOS prints nothing",
       "darwin",
       {{"LANG", "ko"}},
       FakeDefaults::prints,
       " \n",
       false,
       "ko"},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case, so calls from one case never count in another.
    FakeDefaults mac{c.mac, c.macOutput, {}};
    int windowsAsked = 0;
    LangProbes probes{mac.runner(), [&] {
                        ++windowsAsked;
                        return c.korean;
                      }};
    EXPECT_EQ(DetectLang(c.goos, envOf(c.env), probes), c.want) << c.name;
    // In these cases the defaults command runs exactly when the system is darwin, and always with
    // the fixed program and arguments.
    EXPECT_EQ(mac.calls.empty(), c.goos != "darwin") << c.name;
    if (!mac.calls.empty()) {
      EXPECT_EQ(mac.calls[0],
                (std::vector<std::string>{"/usr/bin/defaults", "read", "-g", "AppleLanguages"}));
    }
    // Mirrors DetectLang's override rule, which here decides whether the Windows probe should have
    // been skipped.
    const bool forced =
        c.env.contains("MORVIKA_UPDATER_LANG") &&
        (c.env.at("MORVIKA_UPDATER_LANG") == "ko" || c.env.at("MORVIKA_UPDATER_LANG") == "en");
    // On Windows the probe is asked exactly once unless the override decided; on other systems it
    // is never asked.
    EXPECT_EQ(windowsAsked, c.goos == "windows" && !forced ? 1 : 0) << c.name;
  }
}

TEST(DetectLang, LangOfAndFirstAppleLang) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, Lang>>{
           {"ko_KR.UTF-8", "ko"},
           {"ko-KR", "ko"},
           {"KO", "ko"},
           {"ko", "ko"},
           {"k", "en"},
           {"C", "en"},
           {"en_US.UTF-8", "en"},
           {"", "en"},
           {" ko", "en"},
       }) {
    EXPECT_EQ(langOf(text), want) << text;
  }
  // The first element with its quotes stripped, whatever the spacing; "()" and "(\n)\n" leave ")"
  // since only a leading "(" is removed, and empty input gives empty output.
  for (const auto& [output, want] : std::vector<std::pair<std::string, std::string>>{
           {kAppleKo, "ko-KR"},
           {"(\n    \"zh-Hans-KR\"\n)\n", "zh-Hans-KR"},
           {"(\n    en\n)", "en"},
           {"  ( \"ja-JP\", \"ko\" )", "ja-JP"},
           {"\"\"ko\"\"", "ko"},
           {"()", ")"},
           {"(\n)\n", ")"},
           {"", ""},
       }) {
    EXPECT_EQ(firstAppleLang(output), want) << output;
  }
}

TEST(T, LooksUpAndFormats) {
  EXPECT_EQ(T("en", "updated", 3, "2.1.0"),
            "Updated Morvika in 3 Chrome profile(s) to v2.1.0. The extension reloads within 20 "
            "seconds.");
  EXPECT_EQ(T("ko", "updated", 3, "2.1.0"),
            "크롬 3곳을 v2.1.0 로 바꿨습니다. 확장이 20초 안에 다시 올라옵니다.");
  // With no arguments the text is returned raw, verbs included.
  EXPECT_EQ(T("ko", "updated"), "크롬 %d곳을 v%s 로 바꿨습니다. 확장이 20초 안에 다시 올라옵니다.");
  // An argument's own "%" is copied and never read as a verb.
  EXPECT_EQ(T("en", "lineFailed", "/x/100%", "write: disk full"),
            "· /x/100%: failed (write: disk full)");
  // Only the exact "ko" is Korean.
  for (const char* l : {"KO", "", "ko_KR", "en"}) {
    EXPECT_EQ(T(l, "busy"), "An update is already running.") << l;
  }
  EXPECT_EQ(T("ko", "busy"), "이미 업데이트 중입니다.");
  // Unknown keys come back as they are, arguments or not.
  EXPECT_EQ(T("ko", "noSuchKey"), "noSuchKey");
  // An unknown key comes back unformatted even when arguments are given.
  EXPECT_EQ(T("en", "%d missing", 5, "x"), "%d missing");
  // The site host is part of the network texts.
  const std::string host(settings::kSiteHost);
  // The host comes from the build settings, so the expected texts are built from it.
  EXPECT_EQ(T("en", "network"),
            "Could not reach " + host + ". Please check your internet connection.");
  EXPECT_EQ(T("ko", "network"), host + " 에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요.");
}

TEST(T, PrintfMismatchesShowLikeGo) {
  const std::vector<std::tuple<std::string, std::vector<Arg>, std::string>> cases = {
      {"%d-%s", {std::int64_t{-7}, std::string("x")}, "-7-x"},
      {"100%%", {std::int64_t{1}}, "100%%!(EXTRA int=1)"},
      {"%d", {std::string("x")}, "%!d(string=x)"},
      {"%s", {std::int64_t{5}}, "%!s(int=5)"},
      {"%v %v", {std::int64_t{5}, std::string("y")}, "5 y"},
      {"%s and %d", {std::string("a")}, "a and %!d(MISSING)"},
      {"%s", {std::string("a"), std::int64_t{2}, std::string("b")}, "a%!(EXTRA int=2, string=b)"},
      {"end %", {std::string("a")}, "end %!(NOVERB)%!(EXTRA string=a)"},
  };
  for (const auto& [format, args, want] : cases) {
    EXPECT_EQ(printfText(format, args), want) << format;
  }
}

TEST(Catalogue, ConsistentEntries) {
  const auto& entries = catalogue();
  // The catalogue size is pinned, so adding or removing an entry means changing this count.
  ASSERT_EQ(entries.size(), 55u);
  std::set<std::string> keys;
  const std::regex verb("%[a-z%]");
  auto verbs = [&](const std::string& s) {
    std::string out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), verb); it != std::sregex_iterator();
         ++it) {
      out += it->str();
    }
    return out;
  };
  for (const auto& e : entries) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate " << e.key;
    EXPECT_FALSE(e.ko.empty()) << e.key;
    EXPECT_FALSE(e.en.empty()) << e.key;
    // The sequence of verbs, in order, must match between the two languages, since one argument
    // list feeds either text.
    EXPECT_EQ(verbs(e.ko), verbs(e.en)) << "both languages take the same arguments: " << e.key;
  }
  // These prompt texts must end with a space in both languages.
  for (const char* key : {"askAutoOn", "askAutoOff", "askBlockedLine", "pickLine"}) {
    EXPECT_TRUE(T("ko", key).ends_with(" ")) << key;
    EXPECT_TRUE(T("en", key).ends_with(" ")) << key;
  }
}

}  // namespace
}  // namespace morvika::ui

namespace morvika::ui {
namespace {

// Traced through objectParticle: "Tesla" ends in "a", "Chrome" in "e", which is not in the list,
// "Photos 2" in "2" and "Player 3" in "3"; "Name. " loses its trailing dot and space and ends in
// "e"; the empty name gives "를".
TEST(ObjectParticle, ReadsRightAfterAnyName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Morvika Updater", "를"},  // read "…업데이터": a vowel
      {"케스트럴 업데이터", "를"},
      {"노트 앱", "을"},  // a final consonant
      {"Notion", "을"},
      {"Tesla", "를"},
      {"Chrome", "을"},  // a silent final e
      {"Photos 2", "를"},
      {"Player 3", "을"},
      {"Name. ", "을"},
      {"", "를"},
  };
  for (const auto& [name, particle] : cases)
    EXPECT_EQ(objectParticle(name), particle) << name;
}

}  // namespace
}  // namespace morvika::ui

#include "ui/errors.hpp"

namespace morvika::ui {
namespace {

// Each case also checks that Korean readers get the log text unchanged; the cases pin phrase order
// (the longest SHA-256 form before the shorter ones), "{*}" stopping at ": " inside a chain, a
// phrase inside parentheses, and text with no known phrase.
TEST(ErrorText, EnglishReadersGetEachPhraseInEnglishAndTheLogTextStays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"verify: zip 주소 응답 404", "verify: the zip's address answered HTTP 404"},
      {"verify: 서명이 맞지 않음",
       "verify: the signature does not match (not signed by a trusted key)"},
      {"verify: sha256 이 다름(기대 ab12, 받은 cd34, gzip 압축을 풀어 받은 바이트)",
       "verify: the SHA-256 differs (expected ab12, got cd34, of the bytes after undoing the gzip "
       "compression)"},
      {"verify: sha256 이 다름(기대 ab12, 받은 cd34)",
       "verify: the SHA-256 differs (expected ab12, got cd34)"},
      {"verify: 허용 안 된 주소로 넘겨 줌 https://evil.example/x",
       "verify: redirected to an address not allowed: https://evil.example/x"},
      {"verify: 브라우저가 읽지 않을 새 판 (규칙 version): manifest.json",
       "verify: a release the browser would not load (rule version): manifest.json"},
      {"verify: zip 을 열지 못함: verify: zip 안 심볼릭 링크 \"a/b\"",
       "verify: could not open the zip: verify: a symbolic link in the zip: \"a/b\""},
      {"write: disk full (되돌리기도 실패: 백업 a.txt: no space)",
       "write: disk full (putting it back failed too: backing up a.txt: no space)"},
      {"/home/x/ext을(를) 되돌리지 않았습니다. 버전 1.0.0 또는 1.1.0을(를) 이 폴더에 다시 설치하면 "
       "다음 실행이 이어 갑니다: 백업의 icons/a.png이(가) 백업한 뒤에 바뀌었습니다",
       "/home/x/ext was not put back. Install version 1.0.0 or 1.1.0 into this folder again and "
       "the next run carries on: the backup's icons/a.png changed after it was made"},
      {"network: Could not resolve host", "network: Could not resolve host"},
  };
  for (const auto& [ko, en] : cases) {
    EXPECT_EQ(ErrorText("en", ko), en);
    EXPECT_EQ(ErrorText("ko", ko), ko);
  }
}

}  // namespace
}  // namespace morvika::ui
