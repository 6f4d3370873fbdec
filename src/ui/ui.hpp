// The front-end contract: eight operations the driver talks to, the values that cross it,
// and the silent front end.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "ui/lang.hpp"
#include "update/update.hpp"

namespace morvika::ui {

enum class Blocked { BlockedFolder = 0, BlockedAppData = 1 };

// Answer to AskBlocked; any other value counts as ActionPick.
enum class Action { ActionPick = 0, ActionRetry = 1, ActionSettings = 2 };

// A folder put back this run because the browser did not run the version written into it.
struct Restore {
  std::string Dir;
  std::string Version;   // the version that did not run
  std::string Back;      // the version put back
  std::string Why = {};  // what the browser showed ("refused-load", "worker-failed", ...)
};

struct Summary {
  std::vector<update::Outcome> Outcomes;
  std::string Latest;
  int Code = 0;
  bool CanAuto = false;
  bool AutoEnabled = false;
  bool FirstRun = false;
  bool PickTried = false;
  bool Blocked = false;
  bool Rollback = false;
  int Restored = 0;
  std::vector<Restore> Restores;
  // After an update by hand: "running" when the browser showed the new version running
  // within the watch, "unknown" when it showed nothing; empty when there was no watch. The
  // summary then says either that the browser runs the new version or that it will reload.
  std::string Watched;
};

class UI {
 public:
  virtual ~UI() = default;
  virtual Action AskBlocked(Blocked kind) = 0;
  virtual void Close() = 0;
  virtual bool Done(const Summary& summary) = 0;
  virtual void Message(const std::string& text) = 0;
  // (path, chosen)
  virtual std::pair<std::string, bool> PickDir() = 0;
  virtual void Start() = 0;
  virtual void Waiting() = 0;
  // After an update by hand, about once a second while the run waits for the browser to
  // take up version: at most seconds more. Whatever is shown next replaces it.
  virtual void Watching(const std::string& version, int seconds) = 0;
};

// Shows nothing and answers every question the way that changes nothing.
class Silent final : public UI {
 public:
  Action AskBlocked(Blocked) override { return Action::ActionPick; }
  void Close() override {}
  bool Done(const Summary&) override { return false; }
  void Message(const std::string&) override {}
  std::pair<std::string, bool> PickDir() override { return {"", false}; }
  void Start() override {}
  void Waiting() override {}
  void Watching(const std::string&, int) override {}
};

// How the console may be used, as console preparation (platform::setup_console) left it.
using ConsoleSwitches = platform::ConsoleSwitches;

// Silent for a background run, otherwise the console front end over standard input and
// output as they are now, used as switches allows.
std::shared_ptr<UI> New(bool background, const Lang& lang, ConsoleSwitches switches = {});

}  // namespace morvika::ui
