/*
 * Checks AppendLog and the status file functions against real files in temporary folders. The log
 * tests cover stamping and flattening entries, repairing an existing log, the line and byte
 * bounds, the default clock and failed writes. The status tests cover key order and escaping,
 * reading back, the decoding rules, the loss of unknown keys and failed writes. Expected stamps
 * come from base::rfc3339_local of the same fixed time, so they hold in any time zone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "state/state.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"

namespace morvika::state {
namespace {

using namespace std::chrono_literals;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// A fixed instant with a millisecond part, used as the time of every stamped entry.
const base::TimePoint kT = base::TimePoint(std::chrono::seconds(1'792'900'007)) + 123ms;

TEST(AppendLog, StampsAndFlattensEachEntry) {
  TempDir t;
  const std::string data = t.sub("missing/data");  // created by the first append
  const std::string stamp = base::rfc3339_local(kT);
  ASSERT_TRUE(AppendLog(data, "1.0.2 code=0 latest=2.1.0", kT));
  ASSERT_TRUE(AppendLog(data, "first\nsecond\n", kT));
  // The carriage return stays and the three trailing line ends go, giving "a\r / b".
  ASSERT_TRUE(AppendLog(data, "a\r\nb\n\n\n", kT));
  EXPECT_EQ(read_text(data + "/update.log"), stamp + " 1.0.2 code=0 latest=2.1.0\n" + stamp +
                                                 " first / second\n" + stamp + " a\r / b\n");
  // The write leaves no temporary file beside the log.
  EXPECT_FALSE(fs::exists(data + "/update.log.tmp"));
}

TEST(AppendLog, RepairsTheExistingLog) {
  const std::string stamp = base::rfc3339_local(kT);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\n\n", ""},
      {"old line", "old line\n"},        // a last line without its line end gets one
      {"old\n\n\n", "old\n"},            // trailing blank lines go
      {"one\n\ntwo\n", "one\n\ntwo\n"},  // inner blank lines stay
      {"crlf\r\n", "crlf\r\n"},          // a carriage return stays part of its line
  };
  // A fresh folder for each case, so each log starts exactly as before.
  for (const auto& [before, kept] : cases) {
    TempDir t;
    write_text(t.path() / "update.log", before);
    ASSERT_TRUE(AppendLog(t.str(), "new", kT));
    EXPECT_EQ(read_text(t.path() / "update.log"), kept + stamp + " new\n") << before;
  }
}

TEST(AppendLog, KeepsTheNewest500Lines) {
  TempDir t;
  std::string full;
  for (int i = 1; i <= 500; ++i)
    full += fmt::format("line {}\n", i);
  write_text(t.path() / "update.log", full);
  ASSERT_TRUE(AppendLog(t.str(), "line 501", kT));
  const std::string log = read_text(t.path() / "update.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 500);
  EXPECT_TRUE(log.starts_with("line 2\nline 3\n"));
  EXPECT_TRUE(log.ends_with("line 500\n" + base::rfc3339_local(kT) + " line 501\n"));
}

TEST(AppendLog, StaysWithinItsByteBound) {
  const std::string stamp = base::rfc3339_local(kT);
  // Long lines, fewer than 500: the oldest go until the rest fit.
  TempDir t;
  std::string long_lines;
  // Each line is four digits, a space, 995 bytes and a line end, 1001 bytes in all, and 400,400
  // bytes for the whole log.
  for (int i = 1; i <= 400; ++i)
    long_lines += fmt::format("{:04} {}\n", i, std::string(995, 'x'));
  write_text(t.path() / "update.log", long_lines);
  ASSERT_TRUE(AppendLog(t.str(), "new", kT));
  std::string log = read_text(t.path() / "update.log");
  EXPECT_LE(log.size(), kLogBytes);
  // No more than one line beyond what was needed may go, so the kept log lies within 1001 bytes of
  // the bound.
  EXPECT_GT(log.size(), kLogBytes - 1001) << "only as many dropped as needed";
  // The first space at index 4 shows that the log begins with a whole numbered line.
  EXPECT_EQ(log.find(' '), 4u) << "whole lines dropped: " << log.substr(0, 10);
  EXPECT_TRUE(log.ends_with("0400 " + std::string(995, 'x') + "\n" + stamp + " new\n"));

  // One line larger than anything this program writes starts the log afresh.
  write_text(t.path() / "update.log", std::string(kStateFileLimit + 1, 'y'));
  // A single over-long line with no line end goes whole, leaving only the new entry.
  ASSERT_TRUE(AppendLog(t.str(), "afresh", kT));
  EXPECT_EQ(read_text(t.path() / "update.log"), stamp + " afresh\n");

  // A message larger than the bound keeps its beginning, cut between characters.
  std::string huge;
  // Each "한글" adds 6 bytes, so the message reaches at least kLogBytes and must be cut.
  while (huge.size() < kLogBytes)
    huge += "한글";
  ASSERT_TRUE(AppendLog(t.str(), huge, kT));
  log = read_text(t.path() / "update.log");
  EXPECT_LE(log.size(), kLogBytes);
  EXPECT_TRUE(log.starts_with(stamp + " 한글한글")) << "the older entry went to make room";
  // The cut falls after a whole character, which may be either of the two.
  EXPECT_TRUE(log.ends_with("글\n") || log.ends_with("한\n"));
}

TEST(AppendLog, UsesTheSystemClockByDefault) {
  TempDir t;
  // Floored to whole seconds so that the check also holds for a stamp with no finer part.
  const auto before = std::chrono::floor<std::chrono::seconds>(base::Clock::now());
  ASSERT_TRUE(AppendLog(t.str(), "x"));
  const auto after = base::Clock::now();
  const std::string log = read_text(t.path() / "update.log");
  ASSERT_TRUE(log.ends_with(" x\n")) << log;
  // Cutting off " x\n" leaves the bare stamp, since the fresh log holds one entry.
  const auto stamped = base::parse_rfc3339(log.substr(0, log.size() - 3));
  ASSERT_TRUE(stamped) << log;
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);
}

TEST(AppendLog, FailedWriteKeepsThePreviousLog) {
  TempDir t;
  write_text(t.path() / "data/update.log", "kept\n");
  ::chmod(t.sub("data").c_str(), 0555);
  // The folder is read-only. The lambda maps success to "x", so a result of "" means the append
  // failed.
  EXPECT_EQ(
      testing::as_unprivileged([&] { return AppendLog(t.sub("data"), "lost", kT) ? "x" : ""; }),
      "");
  EXPECT_EQ(read_text(t.path() / "data/update.log"), "kept\n");
  // Only the old log remains in the folder after the failure.
  EXPECT_EQ(names_in(t.sub("data")), std::vector<std::string>{"update.log"});

  write_text(t.path() / "file", "");
  // file is a regular file, so no folder can be made beneath it.
  EXPECT_FALSE(AppendLog(t.sub("file/data"), "x", kT)) << "data directory not creatable";
}

const Status kFull{1, true, "2026-10-25T06:26:47.123Z", "updated", "1.0.2", "2.1.0<&>"};

TEST(Status, WritesEveryKeyInOrder) {
  TempDir t;
  ASSERT_TRUE(WriteStatus(t.str(), kFull));
  EXPECT_EQ(read_text(t.path() / "morvika-updater.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"autoUpdate\": true,\n"
            "  \"lastCheckAt\": \"2026-10-25T06:26:47.123Z\",\n"
            "  \"lastResult\": \"updated\",\n"
            "  \"updaterVersion\": \"1.0.2\",\n"
            "  \"extVersion\": \"2.1.0\\u003c\\u0026\\u003e\"\n"
            "}\n");
  EXPECT_FALSE(fs::exists(t.path() / "morvika-updater.json.tmp"));

  // A default Status still writes every key, with zero, false and empty strings.
  ASSERT_TRUE(WriteStatus(t.str(), Status{}));
  EXPECT_EQ(read_text(t.path() / "morvika-updater.json"),
            "{\n"
            "  \"schema\": 0,\n"
            "  \"autoUpdate\": false,\n"
            "  \"lastCheckAt\": \"\",\n"
            "  \"lastResult\": \"\",\n"
            "  \"updaterVersion\": \"\",\n"
            "  \"extVersion\": \"\"\n"
            "}\n");
}

// Compares all six fields.
bool same(const Status& a, const Status& b) {
  return a.Schema == b.Schema && a.AutoUpdate == b.AutoUpdate && a.LastCheckAt == b.LastCheckAt &&
         a.LastResult == b.LastResult && a.UpdaterVersion == b.UpdaterVersion &&
         a.ExtVersion == b.ExtVersion;
}

TEST(Status, ReadsBackWhatWasWritten) {
  TempDir t;
  ASSERT_TRUE(WriteStatus(t.str(), kFull));
  auto s = ReadStatus(t.str());
  ASSERT_TRUE(s);
  EXPECT_TRUE(same(*s, kFull));
}

TEST(Status, ReadingFollowsTheDecodingRules) {
  struct Case {
    std::string text;
    std::optional<Status> want;
  };
  // Keys match regardless of case, unknown keys and null values are ignored, invalid UTF-8 becomes
  // U+FFFD, and out-of-range numbers in unknown keys are tolerated. Reading fails on text that is
  // not exactly one JSON value, a wrong type, a fractional schema or a top-level array.
  const std::vector<Case> cases = {
      {"null", Status{}},
      {"{}", Status{}},
      {R"({"SCHEMA": 3, "AutoUpdate": true, "LASTRESULT": "network-error", "future": [1, {}]})",
       Status{3, true, "", "network-error", "", ""}},
      {R"({"extVersion": null, "lastCheckAt": "x"})", Status{0, false, "x", "", "", ""}},
      {"{\"extVersion\": \"1.\xc0\", \"big\": -1e400, \"n\": 18446744073709551616}",
       Status{0, false, "", "", "", "1.\uFFFD"}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"({"schema": 1} {})", std::nullopt},
      {R"({"autoUpdate": "yes", "extVersion": "2.0"})", std::nullopt},
      {R"({"schema": 1.5})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_text(t.path() / "morvika-updater.json", c.text);
    auto got = ReadStatus(t.str());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(same(*got, *c.want)) << c.text;
    }
  }
  // A folder without a status file fails as well.
  TempDir t;
  EXPECT_FALSE(ReadStatus(t.str()));
}

TEST(Status, ExtraKeyIsLostAtTheNextWrite) {
  TempDir t;
  write_text(t.path() / "morvika-updater.json", R"({"schema": 1, "extVersion": "1.0", "x": 1})");
  auto s = ReadStatus(t.str());
  ASSERT_TRUE(s);
  s->AutoUpdate = true;
  ASSERT_TRUE(WriteStatus(t.str(), *s));
  const std::string text = read_text(t.path() / "morvika-updater.json");
  // The unknown key x is not carried over into the rewritten file.
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
  EXPECT_NE(text.find("\"autoUpdate\": true"), std::string::npos);
}

TEST(Status, FailedWriteLeavesTheOldFileAndCreatesNoFolder) {
  TempDir t;
  // Unlike AppendLog, WriteStatus does not create a missing folder.
  EXPECT_FALSE(WriteStatus(t.sub("gone"), kFull));
  EXPECT_FALSE(fs::exists(t.sub("gone")));

  write_text(t.path() / "ext/morvika-updater.json", "old");
  ::chmod(t.sub("ext").c_str(), 0555);
  EXPECT_EQ(testing::as_unprivileged([&] { return WriteStatus(t.sub("ext"), kFull) ? "x" : ""; }),
            "");
  // The old content stays and no temporary file remains.
  EXPECT_EQ(read_text(t.path() / "ext/morvika-updater.json"), "old");
  EXPECT_EQ(names_in(t.sub("ext")), std::vector<std::string>{"morvika-updater.json"});
}

}  // namespace
}  // namespace morvika::state
