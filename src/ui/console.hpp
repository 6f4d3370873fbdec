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
  // to the system's folder dialog.
  console(Lang l, std::istream& in, std::ostream& out, bool ask, bool wait, Picker pick = {});

  Action AskBlocked(Blocked kind) override;
  void Close() override;
  bool Done(const Summary& summary) override;
  void Message(const std::string& text) override;
  std::pair<std::string, bool> PickDir() override;
  void Start() override;
  void Waiting() override;

  // The next line without surrounding white space, and whether anything could be read.
  std::pair<std::string, bool> readLine();

 private:
  void line(std::string_view text);
  void prompt(std::string_view text);

  Lang l_;
  std::istream& in_;
  std::ostream& out_;
  bool ask_;
  bool wait_;
  Picker pick_;
};

// Whether a trimmed, lower-case answer means yes.
bool yes(std::string_view answer);

}  // namespace morvika::ui
