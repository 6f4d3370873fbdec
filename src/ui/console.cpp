#include "ui/console.hpp"

#include <algorithm>

#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "ui/summary.hpp"
#include "ui/text.hpp"

namespace morvika::ui {

console::console(Lang l, std::istream& in, std::ostream& out, bool ask, bool wait, Picker pick,
                 bool terminal)
    : l_(std::move(l)),
      in_(in),
      out_(out),
      ask_(ask),
      wait_(wait),
      pick_(std::move(pick)),
      terminal_(terminal) {
  if (!pick_) pick_ = [](const std::string& prompt) { return pickFolder(prompt); };
}

void console::line(std::string_view text) {
  endWatch();
  out_ << text << '\n';
  out_.flush();
}

void console::prompt(std::string_view text) {
  endWatch();
  out_ << text;
  out_.flush();
}

void console::endWatch() {
  if (watchColumns_ == 0) return;
  out_ << '\r' << std::string(watchColumns_, ' ') << '\r';
  watchColumns_ = 0;
}

void console::Watching(const std::string& version, int seconds) {
  std::string text = T(l_, "watchWaiting", version, seconds);
  if (!terminal_) {
    // Where nothing can be drawn over, one line says it all.
    if (!watchShown_) line(text);
    watchShown_ = true;
    return;
  }
  watchShown_ = true;
  const std::size_t width = columns(text);
  // Spaces cover what a longer line before left.
  if (width < watchColumns_) text.append(watchColumns_ - width, ' ');
  out_ << '\r' << text;
  out_.flush();
  watchColumns_ = std::max(watchColumns_, width);
}

std::pair<std::string, bool> console::readLine() {
  std::string s;
  in_.clear();  // an earlier end of input (Ctrl+Z at a console) does not answer this question
  if (!std::getline(in_, s)) return {"", false};
  return {std::string(base::trim_space(s)), true};
}

void console::Start() {
  line(T(l_, "checking"));
}

void console::Waiting() {
  line(T(l_, "waitPermission"));
}

Action console::AskBlocked(Blocked kind) {
  line(T(l_, kind == Blocked::BlockedAppData ? "askAppData" : "askFolder"));
  if (!ask_) return Action::ActionPick;
  prompt(T(l_, "askBlockedLine"));
  const auto [answer, ok] = readLine();
  if (ok && answer != "n" && answer != "N") return Action::ActionRetry;
  return Action::ActionPick;
}

std::pair<std::string, bool> console::PickDir() {
  line(T(l_, "notFound"));
  if (auto chosen = pick_(T(l_, "pickPrompt")); chosen.second) return chosen;
  if (!ask_) return {"", false};
  prompt(T(l_, "pickLine"));
  const auto [answer, ok] = readLine();
  if (!ok || answer.empty()) return {"", false};
  return {std::string(trimAny(answer, "\"'")), true};
}

bool console::Done(const Summary& summary) {
  const Composed c = Compose(l_, summary);
  for (const std::string& l : c.lines)
    line(l);
  if (!c.headline.empty()) line(c.headline);
  if (!ask_ || !summary.CanAuto || summary.Code != 0 || summary.Rollback) return false;
  if (summary.AutoEnabled) {
    prompt(T(l_, "askAutoOff"));
    const auto [answer, ok] = readLine();
    if (!ok) return false;
    return yes(base::to_lower(answer));
  }
  prompt(T(l_, "askAutoOn"));
  const auto [answer, ok] = readLine();
  if (!ok) return false;
  if (answer.empty()) return true;
  return yes(base::to_lower(answer));
}

void console::Message(const std::string& text) {
  line(text);
}

void console::Close() {
  if (!wait_) return;
  prompt(T(l_, "pressEnter"));
  (void)readLine();
}

std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    const auto [c, size] = base::decode_utf8(text);
    // Hangul Jamo, then CJK, Hangul syllables and full-width forms take two columns.
    n += (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                 (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                 (c >= 0xFF00 && c <= 0xFF60)
             ? 2
             : 1;
    text.remove_prefix(std::max<std::size_t>(size, 1));
  }
  return n;
}

bool yes(std::string_view answer) {
  for (std::string_view y : {"y", "yes", "ㅇ", "ㅛ", "네", "예"}) {
    if (answer == y) return true;
  }
  return false;
}

}  // namespace morvika::ui
