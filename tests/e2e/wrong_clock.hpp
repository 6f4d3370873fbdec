// A child process's clock moved by libfaketime, for the tests of wrong clocks.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace morvika::e2e {

inline constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The environment that moves a child's wall clock: "+25h" ahead, or "@2036-01-01 00:00:00"
// from that moment on. The steady clock stays true, so time-outs keep their length.
inline std::map<std::string, std::string> wrongClock(const std::string& clock) {
  std::string asan = "verify_asan_link_order=0";
  if (const char* v = std::getenv("ASAN_OPTIONS")) asan = std::string(v) + ":" + asan;
  return {{"LD_PRELOAD", kFaketime},
          {"FAKETIME", clock},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"ASAN_OPTIONS", asan}};
}

}  // namespace morvika::e2e
