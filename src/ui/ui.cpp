/*
 * Picks the front end for a run: Silent in the background, otherwise the console over the standard
 * streams.
 */
#include "ui/ui.hpp"

#include "platform/platform.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"

namespace morvika::ui {

std::shared_ptr<UI> New(bool background, const Lang& lang, ConsoleSwitches switches) {
  // A background run never asks or shows anything.
  if (background) return std::make_shared<Silent>();
  return std::make_shared<console>(lang, platform::std_in(), platform::std_out(), switches.can_ask,
                                   switches.hold_open, Picker{}, OutputIsTerminal());
}

}  // namespace morvika::ui
