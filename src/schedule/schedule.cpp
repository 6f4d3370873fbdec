/*
 * Dispatches the scheduler's enable, disable and status calls to the Windows, macOS or Linux
 * branch by the world's os string, and holds the helpers those branches share. New sets the
 * world's exec to run, so commands start as real processes unless a caller replaces exec
 * afterwards. When a world function is empty, the private wrappers fall back to run, an empty
 * environment, the system clock or a real sleep. run turns a failed start or a nonzero exit into
 * an error built by runFailure, and the file helpers wrap the sys layer for writing, removing and
 * probing scheduler files.
 */
#include "schedule/schedule.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"

namespace morvika::schedule {

namespace {

// Byte limit on the captured output kept in a failure message; it is applied after trimming, so a
// cut may split a UTF-8 character.
constexpr std::size_t kOutputCut = 300;

// Takes the text after the last '/' or '\' on every host, once trailing separators are dropped:
// "C:\Windows\System32\schtasks.exe" gives "schtasks.exe", and "/bin/" gives "bin".
std::string base_name(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
    path.remove_suffix(1);
  // The loop above keeps at least one character, so only an empty input reaches this line.
  if (path.empty()) return ".";
  // A lone separator is returned as it is rather than reduced to an empty name.
  if (path == "/" || path == "\\") return std::string(path);
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Joins with single spaces and no quoting, so an argument holding spaces reads like several
// arguments; an empty list gives an empty string.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

}  // namespace

Scheduler New(sys::World world) {
  Scheduler s;
  s.world = std::move(world);
  // Replaces any exec the caller's world carried, so a scheduler made by New runs its commands
  // through run.
  s.world.exec = run;
  return s;
}

Result<void> Scheduler::Enable(const std::string& exePath) const {
  if (world.os == "linux") return linuxEnable(exePath);
  if (world.os == "darwin") return macEnable(exePath);
  if (world.os == "windows") return winEnable(exePath);
  return base::fail(Error(fmt::format("자동 업데이트를 지원하지 않는 운영체제 {}", world.os)));
}

Result<void> Scheduler::Disable() const {
  if (world.os == "linux") return linuxDisable();
  if (world.os == "darwin") return macDisable();
  if (world.os == "windows") return winDisable();
  // An unsupported system has nothing installed, so disabling succeeds without running anything.
  return {};
}

bool Scheduler::Enabled() const {
  if (world.os == "darwin") return fileExists(plistPath());
  // The task counts as present only when the query command succeeds; any failure, including a
  // schtasks that cannot start, reads as absent.
  if (world.os == "windows")
    return exec(schtasks(), {"/Query", "/TN", std::string(kTaskName)}).has_value();
  if (world.os == "linux") return fileExists(base::join_for(world.os, {unitDir(), kTimerUnit}));
  return false;
}

std::string Scheduler::dataDir() const {
  return state::DataDir(world.os, world.home,
                        [this](const std::string& name) { return getenv(name); });
}

Result<void> Scheduler::exec(const std::string& program,
                             const std::vector<std::string>& args) const {
  return world.exec ? world.exec(program, args) : run(program, args);
}

std::string Scheduler::getenv(const std::string& name) const {
  return world.getenv ? world.getenv(name) : std::string();
}

base::TimePoint Scheduler::now() const {
  return world.now ? world.now() : base::Clock::now();
}

void Scheduler::sleep(std::chrono::milliseconds d) const {
  if (world.sleep) {
    world.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Error runFailure(const std::string& program, const std::vector<std::string>& args,
                 std::string_view failure, std::string_view output) {
  std::string_view out = base::trim_space(output);
  // Trimming first means leading blank lines and spaces do not use up the 300-byte budget.
  if (out.size() > kOutputCut) out = out.substr(0, kOutputCut);
  // With empty output the format still leaves a space after the failure text, e.g. "sh -c exit 4:
  // exit status 4 ".
  return Error(fmt::format("{} {}: {} {}", base_name(program), join_args(args), failure, out));
}

Result<void> run(const std::string& program, const std::vector<std::string>& args) {
  auto r = sys::run_process(program, args, sys::Capture::combined);
  // When the process could not be started, the start error becomes the failure text and there is
  // no output.
  if (!r) return base::fail(runFailure(program, args, r.error().text(), ""));
  if (r->ok()) return {};
  return base::fail(runFailure(program, args, r->failure, r->output));
}

Result<void> checkPath(std::string_view goos, std::string_view path) {
  // Both checks must pass: the path must pass writable on every system, and on Windows it must
  // also contain no '%'.
  if (writable(path) && !(goos == "windows" && path.find('%') != std::string_view::npos)) return {};
  return base::fail(
      Error(fmt::format("자동 업데이트 파일에 그대로 쓸 수 없는 경로 {}", base::quote(path))));
}

Result<void> writeFile(const std::string& path, std::string_view bytes) {
  // An empty parent means a bare file name, which is written in the current folder without
  // creating any folder.
  if (const std::string dir = sys::parent_of(path); !dir.empty()) MORVIKA_TRY(sys::make_dirs(dir));
  return sys::write_file(path, bytes, 0644);
}

Result<void> removeIfExists(const std::string& path) {
  return sys::remove_if_exists(path);
}

bool fileExists(const std::string& path) {
  auto st = sys::stat_of(path, true);
  // A failed query and a query that finds no file both read as false.
  return st && *st;
}

}  // namespace morvika::schedule
