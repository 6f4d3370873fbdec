#include "run/texts.hpp"

#include <fmt/format.h>

#include "state/state.hpp"

namespace morvika::run {

void log(const std::string& dataDir, const std::string& line) {
  (void)state::AppendLog(dataDir, line);  // the log is best effort
}

std::string logLine(std::string_view mode, int code, std::string_view latest,
                    const std::vector<update::Outcome>& outcomes,
                    const std::vector<ui::Restore>& restores) {
  std::string line = fmt::format("{} code={} latest={}", mode, code, latest);
  for (const auto& o : outcomes) {
    line += fmt::format(" | {}: {}", o.Dir, update::String(o.Action));
    if (o.Held == "browser") {
      line += fmt::format(" 보류(browser {} < {})", o.Browser, o.Needs);
    } else if (!o.Held.empty()) {
      line += fmt::format(" 보류({})", o.Held);
    } else if (o.Action == update::Action::Update && !o.Err) {
      line += fmt::format(" {}→{}", o.From, o.To);
      for (const ui::Restore& r : restores) {
        if (r.Dir == o.Dir) line += fmt::format(" restored→{} ({})", r.Back, r.Why);
      }
    }
    if (o.Err) line += " 실패 " + o.Err->text();
  }
  return line;
}

std::string endLine(std::string_view mode, int code, std::string_view why) {
  return fmt::format("{} code={} {}", mode, code, why);
}

std::string noFolderLine(std::string_view mode, int code, bool blocked) {
  return endLine(mode, code, blocked ? "확장 폴더를 읽을 권한 없음(맥 허용 전)" : "확장 폴더 없음");
}

std::string feedFailedLine(std::string_view mode, int code, const Error& err) {
  return fmt::format("{} code={} latest.json: {}", mode, code, err.text());
}

std::string rollbackLine(std::string_view mode, int code, int restored) {
  return fmt::format("{} rollback code={} restored={}", mode, code, restored);
}

std::string recoverLine(std::string_view mode, std::string_view recovered) {
  return fmt::format("{} {}", mode, recovered);
}

std::string recoveredText(std::string_view dir, std::string_view phase) {
  return fmt::format("복구 {} ({})", dir, phase);
}

std::string recoverFailedText(std::string_view what, const Error& err) {
  return fmt::format("복구 실패 {}: {}", what, err.text());
}

std::string restoredLine(std::string_view mode, std::string_view dir, std::string_view version,
                         std::string_view verdict, std::string_view back) {
  return fmt::format("{} restored {}: v{} 실행 안 됨({}) → v{}", mode, dir, version, verdict, back);
}

std::string restoreFailedLine(std::string_view mode, std::string_view dir, std::string_view version,
                              std::string_view verdict, std::string_view why) {
  return fmt::format("{} 되돌리기 실패 {}: v{} 실행 안 됨({}): {}", mode, dir, version, verdict,
                     why);
}

std::string selfUpdateFailedLine(const Error& err) {
  return "업데이터 자기 업데이트 실패: " + err.text();
}

std::string selfUpdatedLine() {
  return "업데이터 자기 업데이트 완료";
}

std::string autoLine(bool on) {
  return fmt::format("자동 업데이트 {}", on ? "켬" : "끔");
}

std::string autoMsg(const ui::Lang& lang, bool on) {
  return ui::T(lang, on ? "autoOn" : "autoOff");
}

}  // namespace morvika::run
