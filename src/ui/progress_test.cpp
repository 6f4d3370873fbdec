#include "ui/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace morvika::ui {
namespace {

using namespace std::chrono_literals;

TEST(Progress, Texts) {
  EXPECT_EQ(FormatProgress(512, -1, -1), "512 B");
  EXPECT_EQ(FormatProgress(1536, 50'331'648, -1), "1.5 KiB / 48.0 MiB");
  EXPECT_EQ(FormatProgress(13'107'200, 50'331'648, 131'072), "12.5 MiB / 48.0 MiB  128.0 KiB/s");
}

TEST(Progress, DrawsInPlaceAfterASecondAtMostFiveTimesASecondAndClearsAtTheEnd) {
  std::ostringstream out;
  auto now = std::chrono::steady_clock::time_point{};
  const ProgressFn p = ProgressLine(out, [&] { return now; });
  // A resumed download: the rate counts only what this run fetched.
  p(1'048'576, 4'194'304, false);
  now += 500ms;
  p(1'572'864, 4'194'304, false);  // too soon for a line
  now += 500ms;
  p(2'097'152, 4'194'304, false);
  now += 100ms;
  p(2'200'000, 4'194'304, false);  // too soon after the last drawing
  now += 200ms;
  p(3'145'728, 4'194'304, false);
  const std::string drawn = "\r2.0 MiB / 4.0 MiB  1.0 MiB/s\r3.0 MiB / 4.0 MiB  1.5 MiB/s";
  EXPECT_EQ(out.str(), drawn);
  p(4'194'304, 4'194'304, true);
  EXPECT_EQ(out.str(), drawn + "\r" + std::string(28, ' ') + "\r");

  // A download done within the first second leaves nothing at all.
  std::ostringstream quick;
  now = {};
  const ProgressFn q = ProgressLine(quick, [&] { return now; });
  q(0, 1200, false);
  now += 900ms;
  q(1200, 1200, false);
  q(1200, 1200, true);
  EXPECT_EQ(quick.str(), "");
}

}  // namespace
}  // namespace morvika::ui
