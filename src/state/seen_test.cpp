#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "state/state.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::state {
namespace {

using ::testing::HasSubstr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const base::TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25};

// Checks doc's releasedAt against what dir remembers; the error text, or "" on success.
std::string check(const TempDir& dir, std::string_view releasedAt,
                  std::string_view doc = "latest.json", base::TimePoint now = kNow,
                  std::int64_t max_age_days = kMaxDocumentAgeDays) {
  auto r = CheckFresh(dir.str(), doc, releasedAt, now, max_age_days);
  if (r) return "";
  EXPECT_TRUE(base::is(r.error(), Sentinel::verify)) << r.error().text();
  return r.error().text();
}

TEST(Seen, NewerOrEqualPassesOlderIsRefused) {
  TempDir dir;
  // Nothing remembered: anything passes; a readable time is remembered.
  EXPECT_EQ(check(dir, ""), "");
  EXPECT_EQ(SeenReleasedAt(dir.str(), "latest.json"), std::nullopt);
  EXPECT_EQ(check(dir, "2026-10-20T09:00:00+09:00"), "");
  EXPECT_EQ(check(dir, "2026-10-20T00:00:00Z"), "");  // the same moment
  EXPECT_EQ(check(dir, "2026-10-21T00:00:00Z"), "");
  EXPECT_EQ(SeenReleasedAt(dir.str(), "latest.json"), "2026-10-21T00:00:00Z");

  EXPECT_EQ(check(dir, "2026-10-20T23:59:59.9Z"),
            "verify: latest.json 이 이미 확인한 것보다 예전 판임: releasedAt "
            "2026-10-20T23:59:59.9Z, 확인한 것 2026-10-21T00:00:00Z");
  EXPECT_THAT(check(dir, ""), HasSubstr("releasedAt \"\" 을 읽지 못함"));
  EXPECT_THAT(check(dir, "yesterday"), HasSubstr("releasedAt \"yesterday\" 을 읽지 못함"));
  EXPECT_EQ(SeenReleasedAt(dir.str(), "latest.json"), "2026-10-21T00:00:00Z");

  // Each document has its own record.
  EXPECT_EQ(check(dir, "2026-10-22T00:00:00Z", "updater.json"), "");
  EXPECT_THAT(check(dir, "2026-10-21T12:00:00Z", "updater.json"), HasSubstr("예전 판임"));
  EXPECT_EQ(SeenReleasedAt(dir.str(), "latest.json"), "2026-10-21T00:00:00Z");
}

TEST(Seen, ADocumentDatedMoreThanADayAheadIsRefusedUntilTheClockCatchesUp) {
  using std::chrono::hours;
  using std::chrono::sys_days;
  namespace c = std::chrono;
  // A maker's clock set years ahead: refused and not remembered, so the correctly dated
  // releases after it pass; replayed on any later day it is refused again, until this
  // computer's clock is within a day of its time.
  for (const char* doc : {"latest.json", "updater.json"}) {
    SCOPED_TRACE(doc);
    TempDir dir;
    EXPECT_EQ(check(dir, "2036-01-01T00:00:00Z", doc),
              fmt::format("verify: {} 의 releasedAt 2036-01-01T00:00:00Z 이 이 컴퓨터 "
                          "시계(2026-10-25T00:00:00.000Z)보다 하루 넘게 앞섬: 시계가 그때에 "
                          "가까워질 때까지 받지 않음",
                          doc));
    EXPECT_EQ(SeenReleasedAt(dir.str(), doc), std::nullopt);
    EXPECT_EQ(check(dir, "2026-10-25T06:00:00Z", doc), "");
    for (int days : {4, 60, 400}) {
      EXPECT_THAT(check(dir, "2036-01-01T00:00:00Z", doc, kNow + days * hours(24)),
                  HasSubstr("하루 넘게 앞섬"))
          << days;
    }
    EXPECT_EQ(SeenReleasedAt(dir.str(), doc), "2026-10-25T06:00:00Z");
    // A day ahead at most is within the clocks' error; a moment more is not.
    const base::TimePoint eve = sys_days{c::year{2035} / 12 / 31};
    EXPECT_THAT(check(dir, "2036-01-01T00:00:00Z", doc, eve - c::milliseconds(1)),
                HasSubstr("하루 넘게 앞섬"));
    EXPECT_EQ(check(dir, "2036-01-01T00:00:00Z", doc, eve), "");
    EXPECT_EQ(SeenReleasedAt(dir.str(), doc), "2036-01-01T00:00:00Z");
  }

  // A record written before documents ahead were refused, or while this computer's clock ran
  // years ahead, counts as a day after now: a release dated after that passes and replaces it.
  TempDir dir;
  write_text(dir.path() / "seen.json", R"({"latest.json": "2036-01-01T00:00:00Z"})");
  EXPECT_THAT(check(dir, "2026-10-25T12:00:00Z"), HasSubstr("예전 판임"));
  EXPECT_EQ(SeenReleasedAt(dir.str(), "latest.json"), "2026-10-26T00:00:00.000Z");
  EXPECT_THAT(check(dir, "2036-01-01T00:00:00Z", "latest.json", kNow + hours(25)),
              HasSubstr("하루 넘게 앞섬"));
  EXPECT_EQ(check(dir, "2026-10-26T00:30:00Z", "latest.json", kNow + hours(25)), "");
  EXPECT_EQ(SeenReleasedAt(dir.str(), "latest.json"), "2026-10-26T00:30:00Z");

  // Within a day ahead (a maker's clock a few hours fast) the time is kept as it is.
  TempDir close;
  EXPECT_EQ(check(close, "2026-10-25T20:00:00+09:00"), "");
  EXPECT_EQ(SeenReleasedAt(close.str(), "latest.json"), "2026-10-25T20:00:00+09:00");
}

TEST(Seen, AMissingOrUnreadableRecordIsNoRecord) {
  for (const char* content : {"not json", "[]", R"({"latest.json": 5})", "null"}) {
    TempDir dir;
    write_text(dir.path() / "seen.json", content);
    EXPECT_EQ(check(dir, "2020-01-01T00:00:00Z"), "") << content;
    EXPECT_EQ(SeenReleasedAt(dir.str(), "latest.json"), "2020-01-01T00:00:00Z") << content;
  }
  TempDir dir;
  EXPECT_TRUE(CheckFresh(dir.sub("not/yet"), "latest.json", "2020-01-01T00:00:00Z", kNow));
  EXPECT_EQ(read_text(dir.sub("not/yet/seen.json")),
            "{\n  \"latest.json\": \"2020-01-01T00:00:00Z\"\n}\n");
}

TEST(Seen, MaximumAgeWhenSet) {
  TempDir dir;
  const std::string fresh = check(dir, "2026-09-25T00:00:00Z", "latest.json", kNow, 30);
  const std::string stale = check(dir, "2026-09-24T23:59:59Z", "updater.json", kNow, 30);
  const std::string missing = check(dir, "", "other.json", kNow, 30);
  EXPECT_EQ(fresh, "");
  EXPECT_EQ(stale,
            "verify: updater.json 이 너무 오래됨: releasedAt 2026-09-24T23:59:59Z, 최대 30일");
  EXPECT_THAT(missing, HasSubstr("을 읽지 못함"));
}

}  // namespace
}  // namespace morvika::state
