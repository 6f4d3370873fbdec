// The real world: the one place it is built.
#include <thread>

#include "build_settings.hpp"
#include "platform/platform.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"

namespace morvika::platform {

Result<void> run_command(const std::string& program, const std::vector<std::string>& args) {
  // Output and error are captured together. A process that could not be run passes its error
  // through unchanged.
  auto r = sys::run_process(program, args, sys::Capture::combined);
  if (!r) return base::fail(r.error());
  if (r->ok()) return {};
  // A finished run that failed becomes "<program>: <failure>".
  return base::fail(Error(program + ": " + r->failure));
}

// home, uid and user are read once, when the world is built. exe calls executable_path afresh each
// time.
sys::World real_world() {
  sys::World w;
  w.os = std::string(settings::kGOOS);
  w.arch = std::string(settings::kGOARCH);
  w.home = home_dir();
  w.getenv = sys::process_getenv;
  w.now = [] { return base::Clock::now(); };
  w.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  w.exec = run_command;
  w.uid = user_id();
  w.user = user_name();
  w.exe = [] { return executable_path(); };
  w.getwd = sys::current_dir;
  return w;
}

}  // namespace morvika::platform
