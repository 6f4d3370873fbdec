#include "ui/ui.hpp"

#include <iostream>

#include "ui/console.hpp"

namespace morvika::ui {

bool CanAsk = true;
bool HoldOpen = false;

std::shared_ptr<UI> New(bool background, const Lang& lang) {
  if (background) return std::make_shared<Silent>();
  return std::make_shared<console>(lang, std::cin, std::cout, CanAsk, HoldOpen);
}

}  // namespace morvika::ui
