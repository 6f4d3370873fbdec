// What the user reads at the end of a run, and the folder dialog.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_settings.hpp"
#include "ui/lang.hpp"
#include "ui/ui.hpp"

namespace morvika::ui {

struct Composed {
  std::vector<std::string> lines;  // one per extension folder, in order
  std::string headline;            // empty when nothing is to be shown for it
};

// The per-folder lines and the headline of a finished run, in lang.
Composed Compose(const Lang& lang, const Summary& summary);

// The PowerShell script that shows the Windows folder dialog with prompt as its description.
std::string pickScript(std::string_view prompt);

// PowerShell in the system folder. It is started by this absolute path: a search for
// "powershell.exe" would look in the program's own folder (often Downloads) and the current
// folder first, and run whatever lies there.
std::string powershell();

// Lets the user choose a folder in the system's dialog: (path, chosen). Only Windows has one;
// on other systems nothing is chosen and nothing is run.
std::pair<std::string, bool> pickFolder(const std::string& prompt,
                                        std::string_view goos = settings::kGOOS,
                                        const Runner& run = stdoutRunner());

}  // namespace morvika::ui
