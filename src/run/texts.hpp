// The run's texts: every line the run writes to "update.log", and the messages it shows
// about automatic updates. Lines begin with the run's mode ("manual" or "background") where
// they name one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ui/lang.hpp"
#include "ui/ui.hpp"
#include "update/update.hpp"

namespace morvika::run {

// Appends line to the run log in dataDir; the log is best effort.
void log(const std::string& dataDir, const std::string& line);

// The line of an update run. restores: the folders the browser's verdict put back after the
// update, named with it.
std::string logLine(std::string_view mode, int code, std::string_view latest,
                    const std::vector<update::Outcome>& outcomes,
                    const std::vector<ui::Restore>& restores = {});
// A run that ended with code for the reason why.
std::string endLine(std::string_view mode, int code, std::string_view why);
// A run that found no folder (blocked: the system refused to let it look).
std::string noFolderLine(std::string_view mode, int code, bool blocked);
// A run whose signed release documents could not be loaded.
std::string feedFailedLine(std::string_view mode, int code, const Error& err);
// A --rollback run.
std::string rollbackLine(std::string_view mode, int code, int restored);
// One folder a crash left half changed, as recover reports it.
std::string recoverLine(std::string_view mode, std::string_view recovered);
std::string recoveredText(std::string_view dir, std::string_view phase);
std::string recoverFailedText(std::string_view what, const Error& err);
// A folder the browser's verdict put back (verdict: what the browser showed), or could not.
std::string restoredLine(std::string_view mode, std::string_view dir, std::string_view version,
                         std::string_view verdict, std::string_view back);
std::string restoreFailedLine(std::string_view mode, std::string_view dir, std::string_view version,
                              std::string_view verdict, std::string_view why);
// The installed copy's own update.
std::string selfUpdateFailedLine(const Error& err);
std::string selfUpdatedLine();
// Automatic updates switched on or off.
std::string autoLine(bool on);
// What the person is told when automatic updates were switched.
std::string autoMsg(const ui::Lang& lang, bool on);

}  // namespace morvika::run
