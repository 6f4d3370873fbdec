#include "app/app.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <ostream>
#include <regex>

#include <fmt/format.h>

#include "base/flags.hpp"
#include "base/quote.hpp"
#include "build_settings.hpp"
#include "feed/signed.hpp"
#include "identity/identity.hpp"
#include "net/proxy.hpp"
#include "platform/platform.hpp"
#include "sys/env.hpp"
#include "ui/errors.hpp"
#include "ui/lang.hpp"
#include "ui/progress.hpp"
#include "ui/ui.hpp"

namespace morvika::app {

namespace {

void print(std::ostream& to, std::string_view text) {
  to << text << '\n' << std::flush;
}

// Prepares the console; what it leaves of the switches goes to the console front end.
void setupConsole(int mode, ui::ConsoleSwitches& switches) {
  if (auto sw = platform::setup_console(mode)) switches = *sw;
}

// The flag parser's texts and their Korean forms ($1, $2: the flag's name, the value).
struct FlagText {
  const char* pattern;
  const char* ko;
};
const FlagText kFlagTexts[] = {
    {R"(^flag provided but not defined: (-\S*)$)", "없는 옵션 $1"},
    {R"(^flag needs an argument: (-\S*)$)", "옵션 $1 에 값이 필요함"},
    {R"(^invalid boolean value (.*) for (-\S*): parse error$)",
     "옵션 $2 의 값 $1 은(는) 참·거짓이 아님"},
    {R"(^bad flag syntax: (.*)$)", "옵션 형식이 틀림: $1"},
    {R"(^flag: help requested$)", "도움말 요청"},
};

}  // namespace

std::string usage(const ui::Lang& lang) {
  const std::string_view program = identity::current().program_name;
  if (lang == "ko") {
    return fmt::format(
        "사용: {} [--background] [--force] [--rollback] [--dir <폴더>] [--auto on|off] [--version]",
        program);
  }
  return fmt::format(
      "usage: {} [--background] [--force] [--rollback] [--dir <folder>] [--auto on|off] "
      "[--version]",
      program);
}

std::string commandLineError(const ui::Lang& lang, const Error& err) {
  if (lang != "ko") return ui::ErrorText(lang, err.text());
  for (const FlagText& f : kFlagTexts) {
    const std::regex re(f.pattern);
    if (std::regex_search(err.text(), re)) return std::regex_replace(err.text(), re, f.ko);
  }
  return err.text();
}

Parsed parseArgs(const std::vector<std::string>& raw) {
  std::vector<std::string> args;
  for (const auto& a : raw) {
    if (a.size() >= 5 && a.starts_with("-psn_")) continue;  // Finder's process serial number
    args.push_back(a);
  }
  Parsed p;
  base::FlagSet fs;
  fs.Bool("background", &p.args.Background, "예약 작업 실행(화면 없음)");
  fs.Bool("force", &p.args.Force, "같은 버전이어도 다시 깔기");
  fs.Bool("rollback", &p.args.Rollback, "직전 백업으로 되돌리기");
  fs.String("dir", &p.args.Dir, "확장 폴더를 직접 주기");
  fs.String("auto", &p.args.Auto, "자동 업데이트 on · off");
  fs.Bool("version", &p.version, "버전");
  fs.Bool("v", &p.version, "버전");
  if (auto r = fs.Parse(args); !r) {
    p.err = r.error();
  } else if (!p.args.Auto.empty() && p.args.Auto != "on" && p.args.Auto != "off") {
    p.err = Error("--auto 는 on 또는 off");
  }
  p.rest = fs.Args();
  return p;
}

int realMain(const std::vector<std::string>& raw) {
  Parsed p = parseArgs(raw);
  ui::ConsoleSwitches switches;
  if (p.err || !p.rest.empty() || p.version) {
    setupConsole(1, switches);
    if (p.version && !p.err) {
      print(platform::std_out(), settings::kVersion);
      return 0;
    }
    if (!p.err) p.err = Error("알 수 없는 인자 " + base::quote(p.rest.front()));
    // The reader's language, chosen as the run would choose it.
    const ui::Lang lang = ui::DetectLang(settings::kGOOS, sys::process_getenv);
    print(platform::std_err(), commandLineError(lang, *p.err));
    print(platform::std_err(), usage(lang));
    return 1;
  }

  setupConsole(p.args.Background ? 0 : 2, switches);
  run::Deps deps;
  deps.world = platform::real_world();
  deps.Lang = ui::DetectLang(deps.world.os, deps.world.getenv);
  deps.HTTP = feed::NewClient();
  deps.HTTP->set_proxy(net::SystemProxy(deps.world.os, deps.world.getenv));
  deps.UI = ui::New(p.args.Background, deps.Lang, switches);
  if (!p.args.Background) deps.download_progress = ui::terminal_progress();
  wireAuto(deps);
#ifdef MORVIKA_TEST_HOOKS
  // Development builds only: the clock stepped by a number of seconds, as a person's or a
  // maker's wrong clock would be. The run's clock only: the scheduler and the installed copy
  // took their world above.
  if (const std::string step = deps.world.getenv("MORVIKA_DEV_CLOCK_STEP"); !step.empty()) {
    const auto by = std::chrono::seconds(std::strtoll(step.c_str(), nullptr, 10));
    deps.world.now = [by] { return base::Clock::now() + by; };
  }
#endif
  try {
    return run::Run(std::stop_token{}, p.args, deps);
  } catch (const std::exception& e) {
    // The user reads what went wrong in the front end (a window of its own still waits for
    // Enter), and the run ends as a failure instead of a crash.
    deps.UI->Message(e.what());
    deps.UI->Close();
    return 4;
  }
}

}  // namespace morvika::app
