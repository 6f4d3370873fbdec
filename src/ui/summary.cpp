#include "ui/summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/path.hpp"
#include "base/trim.hpp"
#include "net/download.hpp"
#include "platform/platform.hpp"
#include "ui/errors.hpp"
#include "ui/retry.hpp"

namespace morvika::ui {

namespace {

// Whether some folder could not be put back after a failed change.
bool anyUnrestored(const Summary& s) {
  for (const update::Outcome& o : s.Outcomes) {
    if (o.Unrestored) return true;
  }
  return false;
}

// Whether some folder's change failed.
bool anyFailed(const Summary& s) {
  for (const update::Outcome& o : s.Outcomes) {
    if (o.Err) return true;
  }
  return false;
}

// Whether some folder was held for reason.
bool anyHeld(const Summary& s, std::string_view reason) {
  for (const update::Outcome& o : s.Outcomes) {
    if (o.Held == reason) return true;
  }
  return false;
}

std::string headline(const Lang& l, const Summary& s, int updated) {
  switch (s.Code) {
    case 0:
      if (s.Rollback) return T(l, "rolledBack", s.Restored);
      if (!s.Restores.empty()) return T(l, "restored", s.Restores.front().Version);
      // One word on the reload: the browser runs it, or will within 20 seconds.
      if (updated > 0 && s.Watched == "running") return T(l, "updatedRunning", updated, s.Latest);
      if (updated > 0) return T(l, "updated", updated, s.Latest);
      if (anyHeld(s, "bad")) return T(l, "heldBad", s.Latest);
      if (anyHeld(s, "rollout")) return T(l, "staged", s.Latest);
      if (anyHeld(s, "browser")) return T(l, "heldBrowser", s.Latest);
      return T(l, "upToDate", s.Latest);
    case 2:
      return T(l, "verifyFailed");
    case 3:
      if (s.Rollback) return T(l, "noBackup");
      if (s.PickTried) return T(l, "notFoundPicked");
      return T(l, "notFound");
    case 4:
      // The update ran into the browser's refusal and was put back.
      if (!s.Restores.empty() && !anyFailed(s)) return T(l, "restored", s.Restores.front().Version);
      // "writeFailed" says everything was put back; the lines tell what failed otherwise.
      return anyUnrestored(s) ? "" : T(l, "writeFailed");
    case 5:
      return T(l, s.Blocked ? "blockedGiveUp" : "needsPermission");
    case 6:
      for (const update::Outcome& o : s.Outcomes) {
        if (o.Err && net::NotYetAvailable(*o.Err)) return T(l, "notYetAvailable", s.Latest);
      }
      return T(l, "network");
    case 7:
      return T(l, "busy");
    default:
      return "";
  }
}

// Why folders could not be changed: a full disk or a missing permission, which a later run
// meets again, before anything a later run may get past.
Retry writeRetry(const Summary& s) {
  Retry worst = Retry::later;
  for (const update::Outcome& o : s.Outcomes) {
    if (!o.Err) continue;
    const Retry r = RetryOf(*o.Err);
    if (r == Retry::disk || r == Retry::permission) worst = r;
  }
  return worst;
}

// What follows a failure's headline: whether running again can help, and what to do where it
// cannot. Empty for a headline that already says when it comes right (a release not on the
// server yet) and for runs that did not fail.
std::string retryText(const Lang& l, const Summary& s, const std::string& head) {
  if (head.empty()) return "";
  switch (s.Code) {
    case 2:
      return T(l, "retryMaker");
    case 3:
    case 5:
      // The headline says what to do: the folder's place, the Mac's permission.
      return T(l, "retryAsIs");
    case 4:
      if (!s.Restores.empty() && !anyFailed(s)) return "";  // the browser refused a release
      return T(l, RetryKey(writeRetry(s)));
    case 6:
      if (head == T(l, "notYetAvailable", s.Latest)) return "";
      return T(l, "retryLater");
    case 7:
      return T(l, "retryLater");
    default:
      return "";
  }
}

}  // namespace

Composed Compose(const Lang& lang, const Summary& summary) {
  Composed c;
  int updated = 0;
  for (const Restore& r : summary.Restores) {
    c.lines.push_back(T(lang, "lineRestoredLoad", r.Dir, r.Version, r.Back));
  }
  for (const update::Outcome& o : summary.Outcomes) {
    if (o.Err) {
      c.lines.push_back(T(lang, "lineFailed", o.Dir, ErrorText(lang, o.Err->text())));
    } else if (summary.Rollback) {
      c.lines.push_back(T(lang, "lineRestored", o.Dir, o.From));
      if (!o.Kept.empty())
        c.lines.push_back(T(lang, "lineKept", o.Dir, fmt::format("{}", fmt::join(o.Kept, ", "))));
    } else {
      switch (o.Action) {
        case update::Action::Update:
          if (o.Held == "browser") {
            c.lines.push_back(T(lang, "lineHeldBrowser", o.Dir, o.From, o.To, o.Needs, o.Browser));
          } else if (!o.Held.empty()) {
            c.lines.push_back(T(lang, "lineHeld", o.Dir, o.From));
          } else {
            c.lines.push_back(T(lang, "lineUpdated", o.Dir, o.From, o.To));
            ++updated;
          }
          break;
        case update::Action::UpToDate:
          c.lines.push_back(T(lang, "lineUpToDate", o.Dir, o.From));
          break;
        case update::Action::Newer:
          c.lines.push_back(T(lang, "lineNewer", o.Dir, o.From));
          break;
        default:
          c.lines.push_back(T(lang, "lineSkipped", o.Dir));
          break;
      }
    }
  }
  c.headline = headline(lang, summary, updated);
  if (std::string retry = retryText(lang, summary, c.headline); !retry.empty()) {
    c.headline += ' ';
    c.headline += retry;
  }
  // What brings the previous version back is said whatever else the run met.
  const std::string back =
      summary.Restores.empty() ? "" : T(lang, "restored", summary.Restores.front().Version);
  if (!back.empty() && (summary.Code != 0 || summary.Rollback) && c.headline != back) {
    c.lines.push_back(back);
  }
  return c;
}

std::string pickScript(std::string_view prompt) {
  std::string quoted;
  for (char ch : prompt) {
    quoted += ch;
    if (ch == '\'') quoted += '\'';
  }
  return "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Add-Type -AssemblyName "
         "System.Windows.Forms; $d = New-Object System.Windows.Forms.FolderBrowserDialog; "
         "$d.Description = '" +
         quoted + "'; " +
         "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { $d.SelectedPath }";
}

std::string powershell() {
  std::string dir = platform::system_dir();
  if (dir.empty()) dir = "C:\\Windows\\System32";  // the Windows branch driven elsewhere
  return base::join_for("windows", {dir, "WindowsPowerShell", "v1.0", "powershell.exe"});
}

std::pair<std::string, bool> pickFolder(const std::string& prompt, std::string_view goos,
                                        const Runner& run) {
  if (goos != "windows") return {"", false};
  auto r =
      run(powershell(), {"-NoProfile", "-STA", "-NonInteractive", "-Command", pickScript(prompt)});
  if (!r || !r->ok()) return {"", false};
  const std::string_view path = base::trim_space(r->output);
  if (path.empty()) return {"", false};
  return {std::string(path), true};
}

}  // namespace morvika::ui
