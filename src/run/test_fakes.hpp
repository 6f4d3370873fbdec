// Recording fakes of the driver's front end, scheduler and installed copy, for its tests.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "run/run.hpp"

namespace morvika::run {

// Records every call in order and answers from scripts.
class RecordingUI : public ui::UI {
 public:
  std::vector<std::string> calls;
  std::deque<ui::Action> asks;
  std::deque<std::pair<std::string, bool>> picks;
  bool done_answer = false;
  std::optional<ui::Summary> summary;

  ui::Action AskBlocked(ui::Blocked kind) override {
    calls.push_back("AskBlocked(" + std::to_string(static_cast<int>(kind)) + ")");
    if (asks.empty()) return ui::Action::ActionPick;
    auto a = asks.front();
    asks.pop_front();
    return a;
  }
  void Close() override { calls.push_back("Close"); }
  bool Done(const ui::Summary& s) override {
    calls.push_back("Done(" + std::to_string(s.Code) + ")");
    summary = s;
    return done_answer;
  }
  void Message(const std::string& text) override { calls.push_back("Message:" + text); }
  std::pair<std::string, bool> PickDir() override {
    calls.push_back("PickDir");
    if (picks.empty()) return {"", false};
    auto p = picks.front();
    picks.pop_front();
    return p;
  }
  void Start() override { calls.push_back("Start"); }
  void Waiting() override { calls.push_back("Waiting"); }
  void Watching(const std::string& version, int seconds) override {
    calls.push_back("Watching(" + version + "," + std::to_string(seconds) + ")");
  }
};

class FakeSchedule : public ScheduleAPI {
 public:
  std::vector<std::string> calls;
  bool enabled = false;
  std::optional<Error> fail;
  Result<void> Disable() override {
    calls.push_back("Disable");
    if (fail) return base::fail(*fail);
    enabled = false;
    return {};
  }
  Result<void> Enable(const std::string& exe) override {
    calls.push_back("Enable " + exe);
    if (fail) return base::fail(*fail);
    enabled = true;
    return {};
  }
  bool Enabled() override { return enabled; }
};

class FakeSelf : public SelfAPI {
 public:
  std::vector<std::string> calls;
  bool installed = false;
  Result<bool> update = false;
  Result<std::string> Install() override {
    calls.push_back("Install");
    installed = true;
    return std::string("/data/morvika-updater");
  }
  bool Installed() override { return installed; }
  Result<void> Uninstall() override {
    calls.push_back("Uninstall");
    installed = false;
    return {};
  }
  Result<bool> Update(std::stop_token) override {
    calls.push_back("Update");
    return update;
  }
};

}  // namespace morvika::run
