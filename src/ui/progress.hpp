// The download's progress on one terminal line: bytes so far, the total and the rate, drawn
// over itself and cleared when the transfer ends, so nothing of it stays on the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace morvika::ui {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total, bool finished)>;

// "12.5 MiB / 48.0 MiB  1.2 MiB/s": the total when known (total >= 0), the rate when given
// (rate >= 0, bytes per second).
std::string FormatProgress(std::int64_t done, std::int64_t total, double rate);

// Draws on out once the download has taken a second, then at most every 200 milliseconds,
// with the rate counted from the first call; a shorter download leaves nothing on screen.
ProgressFn ProgressLine(std::ostream& out, SteadyClock clock = std::chrono::steady_clock::now);

// Whether standard output is a terminal (not a file or a pipe).
bool OutputIsTerminal();

// The progress line of downloads on standard output when it is a terminal; empty for a
// redirected output, so the log of a scheduled run never carries it.
ProgressFn terminal_progress();

}  // namespace morvika::ui
