/*
 * Builds, once, the catalogue of every message the user reads, each as a key with a Korean and an
 * English text. Brace tokens such as {product} or {reload} are filled from the current identity
 * when the catalogue is first built. The %d and %s fields stay in the texts for callers to fill on
 * each run. with_names fills one text for one language, named runs it over both texts of each
 * entry, and catalogue keeps the result in a function-local static that every later call shares.
 */
#include "build_settings.hpp"
#include "identity/identity.hpp"
#include "ui/lang.hpp"

namespace morvika::ui {

namespace {

// text with each {name} of the updater's identity put in, in the language's own form.
std::string with_names(std::string text, bool korean) {
  // The identity is read on each call, but in this file calls happen only while catalogue builds
  // its static, so a later change to the identity never reaches the texts.
  const identity::Identity& id = identity::current();
  // The updater's name is chosen by language, and the {updater_eul} value below is derived by
  // objectParticle from this same chosen name.
  const std::string_view updater = korean ? id.updater_name_ko : id.updater_name;
  // Tokens are replaced in this array's order, so text brought in by an earlier value is still
  // searched for the later tokens. {updater} cannot match inside {updater_eul}, because its
  // closing brace comes right after the name. {folder} has one value for both languages.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"{updater}", updater},
      {"{updater_eul}", objectParticle(updater)},
      {"{product}", korean ? id.product_name_ko : id.product_name},
      {"{folder}", id.extension_folder},
      // Only an extension whose worker reloads itself (as this project's does) runs the new
      // files by itself; otherwise the person reloads it.
      {"{reload}", id.extension_reloads
                       ? (korean ? "확장이 20초 안에 다시 올라옵니다."
                                 : "The extension reloads within 20 seconds.")
                       : (korean ? "chrome://extensions 에서 확장의 새로고침 버튼(↻)을 누르거나 "
                                   "브라우저를 다시 시작하면 실행됩니다."
                                 : "Press its reload button (↻) in chrome://extensions, or "
                                   "restart the browser, to run it.")},
  };
  for (const auto& [token, value] : names) {
    // The search resumes just past the inserted value, not past the token, so a value that
    // contains its own token is not replaced again and the loop cannot run forever. For example,
    // with a 5-character product name, "{product} and {product}" becomes "Abcde and {product}"
    // after the first replacement at 0. The next search then starts at 5 and finds the second
    // token at 10.
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size())) {
      // Exactly the token's length is replaced, so the text may grow or shrink. That is why the
      // next search start is counted from at plus the value's size.
      text.replace(at, token.size(), value);
    }
  }
  // The rewritten text is returned by value, and the caller assigns it back over its moved-from
  // string.
  return text;
}

// Takes the entries by value, fills both texts of each in place and returns that same vector.
std::vector<CatalogueEntry> named(std::vector<CatalogueEntry> entries) {
  for (CatalogueEntry& e : entries) {
    // Each text is moved into with_names and its result is moved back, so no copy is made. The
    // Korean text gets the Korean names and the English text the English ones.
    e.ko = with_names(std::move(e.ko), true);
    e.en = with_names(std::move(e.en), false);
  }
  return entries;
}

}  // namespace

// The static is built on the first call, and C++ runs that initialisation once even when several
// threads call at the same time. Every later call returns a reference to the same vector, which
// lives until the program ends, so the identity's names are those current at the first call.
const std::vector<CatalogueEntry>& catalogue() {
  // Each entry is a key, then its Korean text, then its English text. Callers such as Compose pass
  // one list of arguments whatever the language, so both texts of an entry must keep the same %d
  // and %s fields in the same order. A Korean text may put a v before a version where the English
  // does not. The network entry takes its host from settings::kSiteHost while the vector is built.
  static const std::vector<CatalogueEntry> entries = named({
      {"title", "{updater}", "{updater}"},
      {"checking", "{product} 업데이트 확인 중…", "Checking for {product} updates…"},
      {"updated", "크롬 %d곳을 v%s 로 바꿨습니다. {reload}",
       "Updated {product} in %d Chrome profile(s) to v%s. {reload}"},
      {"upToDate", "이미 최신(v%s)입니다.", "Already up to date (v%s)."},
      {"notFound",
       "{product} 확장 폴더를 찾지 못했습니다. chrome://extensions 의 {product} 「세부정보」에서 "
       "위치를 확인해 주세요.",
       "Could not find the {product} extension folder. Check its location under Details for "
       "{product} "
       "in chrome://extensions."},
      {"verifyFailed", "받은 파일을 확인하지 못해 아무것도 바꾸지 않았습니다.",
       "Could not verify the downloaded file, so nothing was changed."},
      {"writeFailed", "파일을 바꾸지 못해 원래대로 되돌렸습니다.",
       "Could not replace the files, so everything was put back as it was."},
      {"needsPermission",
       "시스템 설정 → 개인정보 보호 및 보안 → 파일 및 폴더에서 {updater} {updater_eul} 허용해 "
       "주세요.",
       "Allow {updater} in System Settings → Privacy & Security → Files and Folders."},
      {"network",
       std::string(settings::kSiteHost) + " 에 연결하지 못했습니다. 인터넷 연결을 확인해 주세요.",
       "Could not reach " + std::string(settings::kSiteHost) +
           ". Please check your internet connection."},
      {"notYetAvailable",
       "v%s 파일이 아직 서버에 올라오지 않아 아무것도 바꾸지 않았습니다. 다음 확인 때 다시 "
       "받습니다.",
       "The files of v%s are not on the server yet, so nothing was changed. The next check tries "
       "again."},
      {"busy", "이미 업데이트 중입니다.", "An update is already running."},
      {"rolledBack", "크롬 %d곳을 직전 백업으로 되돌렸습니다. {reload}",
       "Restored the previous backup in %d Chrome profile(s). {reload}"},
      {"noBackup", "되돌릴 백업이 없습니다.", "There is no backup to restore."},
      {"lineUpdated", "· %s: v%s → v%s", "· %s: v%s → v%s"},
      {"lineUpToDate", "· %s: 이미 최신(v%s)", "· %s: already up to date (v%s)"},
      {"lineNewer", "· %s: 더 새 버전(v%s)이라 그대로 둠", "· %s: newer version (v%s), left as is"},
      {"lineSkipped", "· %s: {product} 폴더가 아니라 건너뜀",
       "· %s: not a {product} folder, skipped"},
      {"lineFailed", "· %s: 실패(%s)", "· %s: failed (%s)"},
      {"lineRestored", "· %s: 되돌림(v%s)", "· %s: restored (v%s)"},
      {"lineKept", "· %s: 업데이트 뒤에 바뀐 %s 은(는) 지우지 않고 두었습니다",
       "· %s: kept %s, changed since the update"},
      {"askAutoOn", "앞으로 자동으로 받을까요? (Y/n) ",
       "Get updates automatically from now on? (Y/n) "},
      {"askAutoOff", "자동 업데이트가 켜져 있습니다. 끌까요? (y/N) ",
       "Automatic updates are on. Turn them off? (y/N) "},
      {"autoOn", "자동 업데이트를 켰습니다. 로그인할 때와 6시간마다 확인합니다.",
       "Automatic updates are on. {product} checks at login and every 6 hours."},
      {"autoOff", "자동 업데이트를 껐습니다.", "Automatic updates are off."},
      {"autoFailed", "자동 업데이트 설정을 바꾸지 못했습니다: %s",
       "Could not change automatic updates: %s"},
      {"buttonAutoOn", "자동 업데이트 켜기", "Turn on automatic updates"},
      {"buttonAutoOff", "자동 업데이트 끄기", "Turn off automatic updates"},
      {"buttonClose", "닫기", "Close"},
      {"pressEnter", "Enter 를 누르면 닫힙니다.", "Press Enter to close."},
      {"pickPrompt",
       "{product} 확장 폴더({folder})를 골라 주세요. 그 폴더가 든 폴더(예: 다운로드)를 "
       "골라도 됩니다.",
       "Choose the {product} extension folder ({folder}). You can also choose the folder "
       "that contains it, such as Downloads."},
      {"pickNotMorvika",
       "고른 폴더(%s)에는 {product} 확장이 없습니다. manifest.json 이 든 {folder} 폴더를 "
       "골라 주세요.",
       "There is no {product} extension in the folder you chose (%s). Choose the {folder} "
       "folder that has manifest.json in it."},
      {"waitPermission",
       "맥이 폴더 접근을 물으면 「허용」을 눌러 주세요. {product} 폴더를 열고 바꾸는 데 "
       "필요합니다.",
       "If your Mac asks for access to a folder, click Allow. {updater} needs it to open and "
       "update the {product} folder."},
      {"askAppData",
       "크롬에 깔린 {product} 위치를 읽으려면 맥의 허락이 한 번 필요합니다(맥이 「데이터 접근이 "
       "차단됨」 알림을 띄웠을 수 있습니다).\n\n「설정 열기」를 누르면 「파일 및 폴더」가 "
       "열립니다. {updater} 아래 「Google Chrome」을 켠 뒤 「다시 찾기」를 누르세요.\n\n또는 "
       "「폴더 직접 고르기」로 {folder} 폴더를 고르세요. 한 번 고르면 기억합니다.",
       "Your Mac needs to allow {updater} once to read where {product} is installed in Chrome "
       "(you may have seen a “Data Access Blocked” notification).\n\nClick Open Settings to go to "
       "Files & Folders, turn on Google Chrome under {updater}, then click Search "
       "Again.\n\nOr click Choose Folder and pick the {folder} folder. It is remembered "
       "after that."},
      {"askFolder",
       "{product} 폴더가 든 폴더(다운로드 · 문서 · 데스크탑)를 열려면 맥의 허락이 "
       "필요합니다.\n\n맥이 묻는 창에서 「허용」을 눌렀다면 「다시 찾기」를 누르세요. 「허용 안 "
       "함」을 눌렀다면 「설정 열기」 → 「파일 및 폴더」에서 {updater} 아래 그 폴더를 켠 뒤 "
       "「다시 찾기」를 누르세요.",
       "Your Mac needs to allow {updater} to open the folder that holds {product} (Downloads, "
       "Documents or Desktop).\n\nIf you clicked Allow when asked, click Search Again. If you "
       "clicked Don't Allow, click Open Settings, turn that folder on under {updater} in "
       "Files & Folders, then click Search Again."},
      {"askBlockedLine", "Enter 를 누르면 다시 찾고, n 을 넣으면 폴더 경로를 직접 넣습니다: ",
       "Press Enter to search again, or type n to enter the folder path yourself: "},
      {"buttonRetry", "다시 찾기", "Search Again"},
      {"buttonPick", "폴더 직접 고르기", "Choose Folder"},
      {"buttonSettings", "설정 열기", "Open Settings"},
      {"notFoundPicked",
       "{product} 확장 폴더를 고르지 않아 아무것도 바꾸지 않았습니다. chrome://extensions 의 "
       "{product} "
       "「세부정보」에서 위치를 확인한 뒤 다시 열어 주세요.",
       "No {product} extension folder was chosen, so nothing was changed. Check its location under "
       "Details for {product} in chrome://extensions, then open the updater again."},
      {"blockedGiveUp",
       "맥의 허용을 받지 못해 {product} 폴더를 찾지 못했습니다. 다시 열어 맥이 물으면 「허용」을 "
       "누르거나, 폴더를 직접 골라 주세요. 한 번 고르면 기억합니다.",
       "{updater} couldn't find {product} because your Mac didn't allow access. Open it again "
       "and click Allow when asked, or choose the folder yourself. It is remembered after that."},
      {"pickLine", "폴더 경로를 넣고 Enter 를 누르세요(비우면 닫기): ",
       "Type the folder path and press Enter (leave empty to close): "},
      {"staged", "v%s 는 차례로 배포되는 중입니다. 이 컴퓨터는 나중에 받습니다.",
       "%s is being released in stages; this computer gets it later."},
      {"heldBad",
       "v%s 는 이 컴퓨터의 브라우저에서 실행되지 않아 다시 설치하지 않습니다. 더 새 판이 나오면 "
       "받습니다.",
       "%s did not run in the browser on this computer, so it is not installed again; a newer "
       "version will be."},
      {"heldBrowser",
       "브라우저가 v%s 에 비해 오래되어 그대로 둔 폴더가 있습니다. 브라우저를 업데이트한 뒤 다시 "
       "실행해 주세요.",
       "Some folders were left as they are because their browser is too old for %s. Update the "
       "browser, then run this again."},
      {"lineHeld", "· %s: v%s 그대로 둠", "· %s: stays at v%s"},
      {"lineHeldBrowser", "· %s: v%s 그대로 둠(v%s 는 브라우저 %s 이상 필요, 이 브라우저는 %s)",
       "· %s: stays at v%s (%s needs browser version %s or newer; this browser is %s)"},
      {"restored",
       "{product} v%s 가 브라우저에서 실행되지 않아 이전 버전으로 되돌렸습니다. 이전 버전을 다시 "
       "실행하려면 chrome://extensions 에서 {product} 의 새로고침 버튼(↻)을 누르거나 브라우저를 "
       "다시 시작해 주세요.",
       "{product} %s did not start in the browser, so the previous version was put back. To run "
       "it again, press the reload button (↻) of {product} in chrome://extensions, or restart the "
       "browser."},
      {"lineRestoredLoad", "· %s: v%s 가 실행되지 않아 v%s 로 되돌림",
       "· %s: %s did not start, put back to %s"},
      {"updatedRunning", "크롬 %d곳을 v%s 로 바꿨고, 브라우저가 새 버전을 실행하고 있습니다.",
       "Updated {product} in %d Chrome profile(s) to v%s; the browser is running it now."},
      // After a failure's headline: whether running the updater again can help, and what to
      // do where it cannot.
      {"retryLater", "잠시 뒤 다시 실행하면 될 수 있습니다.", "Trying again later can help."},
      {"retryMaker",
       "다시 실행해도 나아지지 않습니다. 받은 파일이 {product} 제작자가 내놓은 것과 다르니 "
       "제작자에게 알려 주세요.",
       "Trying again will not help: the download is not what the maker of {product} published. "
       "Please tell the maker."},
      {"retryDisk",
       "디스크에 빈 공간이 없거나 쓸 수 없어 다시 실행해도 나아지지 않습니다. 공간을 비우거나 "
       "디스크를 살핀 뒤 다시 실행해 주세요.",
       "Trying again will not help while the disk is full or cannot be written: free some space "
       "or check the disk, then run it again."},
      {"retryPermission",
       "이 계정에는 확장 폴더를 바꿀 권한이 없어 다시 실행해도 나아지지 않습니다. 폴더에 쓸 "
       "권한을 주거나 폴더 주인 계정으로 실행해 주세요.",
       "Trying again will not help: this account may not change the extension folder. Give it "
       "write access to the folder, or run the updater as the folder's owner."},
      {"retryAsIs", "그대로 다시 실행해서는 나아지지 않습니다.",
       "Running it again as it is will not help."},
      {"watchWaiting", "업데이트 완료. 브라우저의 v%s 실행을 기다립니다(최대 %d초)…",
       "Update done. Waiting for the browser to start %s (at most %d s)…"},
  });
  return entries;
}

}  // namespace morvika::ui
