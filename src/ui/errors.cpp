/*
 * Turns an error text written in Korean into English by rewriting each known Korean phrase in
 * place, leaving context, names and system messages around it as they are. Each table entry is
 * compiled once, on first use, into a regular expression whose placeholders become capture groups,
 * paired with an English template naming them $1, $2 and so on; ErrorText then runs every pattern
 * over the text in table order.
 */
#include "ui/errors.hpp"

#include <regex>
#include <utility>
#include <vector>

#include "identity/identity.hpp"

namespace morvika::ui {

namespace {

// A phrase of an error's Korean text and its English form. In the Korean form "{}" stands
// for a name, number or path of one word, "{*}" for the rest of the text up to the next
// phrase ("(", ")", ": " or the end); the English form names them $1, $2 … in their order.
struct Phrase {
  std::string_view ko;
  // Read by std::regex_replace's default format, where $n is the n-th group built from ko's
  // placeholders.
  std::string_view en;
};

// A replaced phrase no longer matches anything, so each longer form precedes the shorter one it
// contains: "풀기 실패 {}: {*}" comes before "풀기 {*}", which would otherwise take "실패 x" as its $1,
// and "백업 없음" comes before "백업 {*}".
constexpr Phrase kPhrases[] = {
    // Downloads and the release documents.
    {"zip 주소 응답 {}", "the zip's address answered HTTP $1"},
    {"이어받기에 압축된 응답({})", "a compressed answer ($1) to a resumed download"},
    {"이어받기를 거절함", "the server refused to resume the download"},
    {"파일이 너무 큼({})", "the file is too large ($1)"},
    {"파일이 너무 큼", "the file is too large"},
    {"응답이 너무 큼", "the answer is too large"},
    {"sha256 이 다름(기대 {}, 받은 {}, {} 압축을 풀어 받은 바이트)",
     "the SHA-256 differs (expected $1, got $2, of the bytes after undoing the $3 compression)"},
    {"sha256 이 다름(기대 {}, 받은 {})", "the SHA-256 differs (expected $1, got $2)"},
    {"sha256 이 다름", "the SHA-256 differs"},
    {"허용 안 된 주소로 넘겨 줌 {}", "redirected to an address not allowed: $1"},
    {"허용 안 된 주소 {}", "an address not allowed: $1"},
    {"넘겨 주기가 너무 많음", "too many redirects"},
    {"서명 파일을 받지 못함", "could not fetch the signature file"},
    {"서명 형식이 틀림", "the signature is malformed"},
    {"서명이 맞지 않음", "the signature does not match (not signed by a trusted key)"},
    {"버전 정보를 읽지 못함: {*}", "could not read the release information: $1"},
    {"latest.json 칸이 비었음", "latest.json lacks a required field"},
    {"latest.json rollout {} 이 0~100 밖", "latest.json's rollout $1 is outside 0 to 100"},
    {"{} 의 releasedAt {} 을 읽지 못함", "could not read $1's releasedAt $2"},
    {"{} 의 releasedAt {} 이 이 컴퓨터 시계({})보다 하루 넘게 앞섬: 시계가 그때에 가까워질 때까지 "
     "받지 않음",
     "$1's releasedAt $2 is more than a day ahead of this computer's clock ($3): not taken "
     "until the clock comes near it"},
    {"{} 이 이미 확인한 것보다 예전 판임: releasedAt {}, 확인한 것 {}",
     "$1 is older than one already verified: releasedAt $2, verified $3"},
    {"{} 이 너무 오래됨: releasedAt {}, 최대 {}일",
     "$1 is too old: releasedAt $2, at most $3 days"},
    // The release's contents.
    {"zip 을 열지 못함: {*}", "could not open the zip: $1"},
    {"zip 안 경로가 위험함 {*}", "an unsafe path in the zip: $1"},
    {"zip 안 경로가 폴더 밖 {*}", "a path in the zip leads outside the folder: $1"},
    {"zip 안 심볼릭 링크 {*}", "a symbolic link in the zip: $1"},
    {"zip 안에 morvika-extension/manifest.json 이 없음",
     "the zip holds no morvika-extension/manifest.json"},
    {"zip 안에 {*} 가 없음", "the zip holds no $1"},
    {"tar.gz 안에 {} 가 없음", "the tar.gz holds no $1"},
    {"풀린 크기가 너무 큼", "the unpacked size is too large"},
    {"풀기 실패 {}: {*}", "could not unpack $1: $2"},
    {"풀기 {*}", "unpacking: $1"},
    {"새 판 manifest.json 에 Morvika 키가 없음",
     "the new release's manifest.json does not carry the extension's key"},
    {"새 판 버전 {} 가 latest.json {} 와 다름",
     "the new release's version $1 differs from latest.json's $2"},
    {"브라우저가 읽지 않을 새 판 (규칙 {}): {*}",
     "a release the browser would not load (rule $1): $2"},
    {"새 판과 함께 폴더에 남을 파일 때문에 브라우저가 읽지 않음 (규칙 {}): {*}",
     "the browser would not load the folder because of a file that would stay beside the "
     "release (rule $1): $2"},
    // The updater's own copy.
    {"업데이터 HTTP 클라이언트가 없음", "the updater has no HTTP client"},
    {"updater.json 에 {} 파일이 없음", "updater.json has no file for $1"},
    {"이 판은 맥 코드서명 팀 ID 를 모른다",
     "this build does not know the Mac code-signing team ID"},
    {"실행 파일이 너무 큼", "the program file is too large"},
    {"코드서명 확인은 맥에서만 한다", "code signatures are checked on a Mac only"},
    {"코드서명 팀 ID 가 비었음", "the code-signing team ID is empty"},
    // Automatic updates.
    {"이 판은 자동 업데이트를 지원하지 않습니다", "this build does not support automatic updates"},
    {"자동 업데이트를 지원하지 않는 운영체제 {}", "automatic updates are not supported on $1"},
    {"자동 업데이트 파일에 그대로 쓸 수 없는 경로 {*}",
     "a path the automatic-update files cannot hold as it is: $1"},
    {"--auto 는 on 또는 off", "--auto takes on or off"},
    {"알 수 없는 인자 {*}", "unknown argument $1"},
    // Changing a folder, backups and recovery.
    {"되돌릴 백업이 없습니다", "there is no backup to restore"},
    {"변경할 폴더가 절대 경로로 있지 않습니다: {*}",
     "the folder to change is not an absolute path: $1"},
    {"기록의 폴더가 절대 경로가 아니어서 손대지 않았습니다: {*}",
     "left alone: the record's folder is not an absolute path: $1"},
    {"폴더 {*}이(가) 없어 기다립니다: 다시 연결되거나 제자리에 돌아오면 되돌립니다",
     "waiting for the folder $1, which is missing: it is put back once it is connected again or "
     "back in its place"},
    {"{*}은(는) 변경을 시작한 그 폴더가 아니어서(옮겨졌거나 새로 만들어짐) 기다립니다: 원래 폴더가 "
     "돌아오면 되돌립니다",
     "waiting: $1 is not the folder the change began in (moved or made anew); it is put back "
     "once the original folder returns"},
    {"{*}을(를) 되돌리지 않았습니다. 버전 {} 또는 {}을(를) 이 폴더에 다시 설치하면 다음 실행이 "
     "이어 "
     "갑니다",
     "$1 was not put back. Install version $2 or $3 into this folder again and the next run "
     "carries on"},
    {"끝나지 않은 변경이 기다리고 있어 되돌리지 않았습니다: {*}",
     "not rolled back: an unfinished change is waiting: $1"},
    {"{*}은(는) 백업한 그 폴더가 아니어서(없거나 옮겨졌거나 새로 만들어짐) 되돌리지 않았습니다",
     "not rolled back: $1 is not the folder that was backed up (missing, moved or made anew)"},
    {"백업이 바뀌어 되돌리지 않았습니다", "not put back: the backup has changed"},
    {"되돌리지 못한 변경", "a change that could not be put back"},
    {"(되돌리기도 실패: ", "(putting it back failed too: "},
    {"백업 목록의 {}은(는) 폴더 안의 이름이 아닙니다",
     "$1 in the backup's list is not a name inside the folder"},
    {"백업의 {}이(가) 백업한 뒤에 바뀌었습니다", "the backup's $1 changed after it was made"},
    {"백업 없음", "no backup"},
    {"백업 {*}", "backing up $1"},
};

// The pattern and its English template, kept as an owned string.
struct Compiled {
  std::regex ko;
  std::string en;
};

// Backslashes every ECMAScript special character, so a phrase's literal text, braces and
// parentheses included, matches only itself; Hangul's UTF-8 bytes are none of these.
std::string escaped(std::string_view s) {
  static const std::string_view special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

const std::vector<Compiled>& compiled() {
  // A function-local static, initialised once even with several threads; later calls return the
  // same vector.
  static const std::vector<Compiled> all = [] {
    std::vector<Compiled> v;
    for (const Phrase& p : kPhrases) {
      std::string re;
      std::string_view rest = p.ko;
      for (;;) {
        const std::size_t one = rest.find("{}");
        const std::size_t many = rest.find("{*}");
        // "{*}" holds no "{}", so the smaller position is the next placeholder of either kind;
        // both are npos only when none is left.
        const std::size_t at = std::min(one, many);
        if (at == std::string_view::npos) break;
        re += escaped(rest.substr(0, at));
        if (at == many) {
          // A lazy group of characters, none of which may begin ": ", "(" or ")": it stops where
          // the following literal first matches and never reaches back across a "context: " before
          // it, so "/home/x/ext을(를) …" gives $1 = "/home/x/ext".
          re += R"(((?:(?!: |\(|\)).)+?))";
          rest.remove_prefix(at + 3);
        } else {
          // Characters other than whitespace, parentheses and commas: "zip 주소 응답 404" gives $1 =
          // "404".
          re += R"(([^\s(),]+))";
          rest.remove_prefix(at + 2);
        }
        // A placeholder at the end takes all it can.
        if (rest.empty() && at == many) re.replace(re.size() - 3, 3, "+)");
      }
      // A "{*}" ending the phrase was made greedy above, so in "(되돌리기도 실패: 백업 a.txt: no space)"
      // the phrase "백업 {*}" takes "a.txt" and stops only at ": ".
      re += escaped(rest);
      v.push_back({std::regex(re), std::string(p.en)});
    }
    return v;
  }();
  return all;
}

}  // namespace

// Text matching no phrase, such as "network: Could not resolve host", comes back unchanged.
std::string ErrorText(const Lang& lang, std::string_view text) {
  std::string out(text);
  // Only the exact "ko" keeps the Korean.
  if (lang == "ko") return out;
  for (const Compiled& c : compiled())
    out = std::regex_replace(out, c.ko, c.en);
  return out;
}

}  // namespace morvika::ui
