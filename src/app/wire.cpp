// Connects the platform scheduler and the installed copy to the driver's interfaces.
#include "app/app.hpp"
#include "schedule/schedule.hpp"
#include "selfupdate/selfupdate.hpp"

namespace morvika::app {

namespace {

class ScheduleAdapter final : public run::ScheduleAPI {
 public:
  explicit ScheduleAdapter(schedule::Scheduler s) : s_(std::move(s)) {}
  Result<void> Disable() override { return s_.Disable(); }
  Result<void> Enable(const std::string& exePath) override { return s_.Enable(exePath); }
  bool Enabled() override { return s_.Enabled(); }

 private:
  schedule::Scheduler s_;
};

class SelfAdapter final : public run::SelfAPI {
 public:
  explicit SelfAdapter(selfupdate::Self s) : s_(std::move(s)) {}
  Result<std::string> Install() override { return s_.Install(); }
  bool Installed() override { return s_.Installed(); }
  Result<void> Uninstall() override { return s_.Uninstall(); }
  Result<bool> Update(std::stop_token stop) override { return s_.Update(stop); }

 private:
  selfupdate::Self s_;
};

}  // namespace

void wireAuto(run::Deps& deps) {
  deps.Schedule = std::make_shared<ScheduleAdapter>(schedule::New(deps.world));
  selfupdate::Self self = selfupdate::New(deps.world, deps.HTTP);
  // A replacement of the installed copy cut off between its two renames is put right before
  // anything looks at the copy.
  self.Repair();
  deps.Self = std::make_shared<SelfAdapter>(std::move(self));
}

}  // namespace morvika::app
