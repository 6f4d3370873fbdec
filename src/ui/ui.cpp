#include "ui/ui.hpp"

#include "platform/platform.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"

namespace morvika::ui {

bool CanAsk = true;
bool HoldOpen = false;

std::shared_ptr<UI> New(bool background, const Lang& lang) {
  if (background) return std::make_shared<Silent>();
  return std::make_shared<console>(lang, platform::std_in(), platform::std_out(), CanAsk, HoldOpen,
                                   Picker{}, OutputIsTerminal());
}

}  // namespace morvika::ui
