/*
 * Formats byte counts and draws a download's progress on one terminal line that rewrites itself.
 * ProgressLine returns a closure whose state sits in one shared object, so every copy of that
 * function shares it. The first call only records the start, later calls draw at a limited pace,
 * and a finished call clears the line and resets the state for the next download.
 * terminal_progress hands out that closure only when standard output is a terminal.
 */
#include "ui/progress.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "platform/platform.hpp"

namespace morvika::ui {

namespace {

std::string size_text(std::int64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", b / 1024);
  return fmt::format("{:.1f} MiB", b / (1024 * 1024));
}

bool stdout_is_terminal() {
  return platform::stdout_is_terminal();
}

}  // namespace

std::string FormatProgress(std::int64_t done, std::int64_t total, double rate) {
  std::string s = size_text(done);
  if (total >= 0) s += " / " + size_text(total);
  if (rate >= 0) s += "  " + size_text(static_cast<std::int64_t>(rate)) + "/s";
  return s;
}

ProgressFn ProgressLine(std::ostream& out, SteadyClock clock) {
  struct State {
    bool started = false;
    std::int64_t first = 0;
    std::chrono::steady_clock::time_point start, drawn;
    std::size_t width = 0;  // of the line on the screen; 0 when none
  };
  auto st = std::make_shared<State>();
  return
      [&out, clock = std::move(clock), st](std::int64_t done, std::int64_t total, bool finished) {
        const auto now = clock();
        if (finished) {
          if (st->width > 0) out << '\r' << std::string(st->width, ' ') << '\r' << std::flush;
          *st = State{};
          return;
        }
        if (!st->started) {
          *st = State{true, done, now, now, 0};
          return;
        }
        // A download done within a second needs no line; after that, five redraws a second.
        if (now - st->start < std::chrono::seconds(1) ||
            (st->width > 0 && now - st->drawn < std::chrono::milliseconds(200))) {
          return;
        }
        const double seconds = std::chrono::duration<double>(now - st->start).count();
        // seconds is at least one here, so there is no division by zero. For example, 2097152
        // minus a first 1048576 over one second gives 1.0 MiB/s.
        const double rate = static_cast<double>(done - st->first) / seconds;
        std::string line = FormatProgress(done, total, rate);
        const std::size_t width = line.size();
        // Spaces cover what a longer line before left.
        if (line.size() < st->width) line.append(st->width - line.size(), ' ');
        out << '\r' << line << std::flush;
        // The widest line drawn is kept so that the final clear covers all of it.
        st->width = std::max(st->width, width);
        st->drawn = now;
      };
}

bool OutputIsTerminal() {
  return stdout_is_terminal();
}

ProgressFn terminal_progress() {
  return stdout_is_terminal() ? ProgressLine(std::cout) : ProgressFn();
}

}  // namespace morvika::ui
