// The interactive front end: short lines from the catalogue on a text console, yes-or-no and
// retry questions, a typed folder path when the dialog gives nothing, and the final summary.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "ui/lang.hpp"
#include "ui/ui.hpp"

namespace morvika::ui {

// The folder dialog: (path, chosen) for a description text.
using Picker = std::function<std::pair<std::string, bool>(const std::string& prompt)>;

class console final : public UI {
 public:
  // ask: questions may be asked and answers read; wait: Close waits for Enter. pick defaults
  // to the system's folder dialog. terminal: out is a terminal, where a line can be drawn
  // over itself.
  console(Lang l, std::istream& in, std::ostream& out, bool ask, bool wait, Picker pick = {},
          bool terminal = false);

  Action AskBlocked(Blocked kind) override;
  void Close() override;
  bool Done(const Summary& summary) override;
  void Message(const std::string& text) override;
  std::pair<std::string, bool> PickDir() override;
  void Start() override;
  void Waiting() override;
  void Watching(const std::string& version, int seconds) override;

  // The next line without surrounding white space, and whether anything could be read.
  std::pair<std::string, bool> readLine();

 private:
  void line(std::string_view text);
  void prompt(std::string_view text);
  // Wipes the waiting line drawn on a terminal, if any.
  void endWatch();

  Lang l_;
  std::istream& in_;
  std::ostream& out_;
  bool ask_;
  bool wait_;
  Picker pick_;
  bool terminal_;
  bool watchShown_ = false;       // the waiting line was written
  std::size_t watchColumns_ = 0;  // of the waiting line drawn on the terminal; 0 when none
};

// The columns text takes on a terminal: two for a wide (Hangul, CJK) character.
std::size_t columns(std::string_view text);

// Whether a trimmed, lower-case answer means yes.
bool yes(std::string_view answer);

}  // namespace morvika::ui
