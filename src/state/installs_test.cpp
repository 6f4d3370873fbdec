#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/state.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::state {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(InstallID, MadeOnceAndKept) {
  TempDir data;
  const auto first = InstallID(data.sub("new"));
  ASSERT_TRUE(first);
  // 32 lowercase hex digits (spelled out: GoogleTest's regular expressions on Windows have no
  // classes or counts).
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_EQ(*InstallID(data.sub("new")), *first);
  TempDir other;
  EXPECT_NE(*InstallID(other.str()), *first);
  // A damaged file gets a new identity.
  write_text(data.sub("new/install-id"), "not an id\n");
  EXPECT_NE(*InstallID(data.sub("new")), "not an id");
}

TEST(Installs, RoundTripAndAnEmptyRecordLeavesNoFile) {
  TempDir data;
  EXPECT_TRUE(ReadInstalls(data.str()).Pending.empty());
  Installs i;
  i.Pending.push_back({"/ext", "1.0.0", "1.1.0", "2026-10-25T06:00:00.000Z"});
  i.Bad.push_back("1.0.9");
  ASSERT_TRUE(WriteInstalls(data.str(), i));
  const Installs back = ReadInstalls(data.str());
  ASSERT_EQ(back.Pending.size(), 1u);
  EXPECT_EQ(back.Pending[0].To, "1.1.0");
  EXPECT_EQ(back.Pending[0].From, "1.0.0");
  EXPECT_TRUE(IsBad(back, "1.0.9"));
  EXPECT_FALSE(IsBad(back, "1.1.0"));
  ASSERT_TRUE(WriteInstalls(data.str(), Installs{}));
  EXPECT_EQ(read_text(data.path() / "installs.json"), "");
  write_text(data.path() / "installs.json", "{broken");
  EXPECT_TRUE(ReadInstalls(data.str()).Bad.empty());
}

// What the profiles showed before a change is kept beside it; a record written before that
// was kept reads as having none, and one where no profile named the folder as an empty list.
TEST(Installs, KeepWhatTheProfilesShowedBefore) {
  TempDir data;
  Installs i;
  i.Pending.push_back({"/a",
                       "1.0.0",
                       "1.1.0",
                       "2026-10-25T06:00:00.000Z",
                       true,
                       {{"/p/Default", "id d-r-- "}, {"/p/Profile 1", "id ---w 1.0.0"}}});
  i.Pending.push_back({"/b", "1.0.0", "1.1.0", "2026-10-25T06:00:00.000Z", true, {}});
  ASSERT_TRUE(WriteInstalls(data.str(), i));
  Installs back = ReadInstalls(data.str());
  ASSERT_EQ(back.Pending.size(), 2u);
  EXPECT_TRUE(back.Pending[0].HasBefore);
  ASSERT_EQ(back.Pending[0].Before.size(), 2u);
  EXPECT_EQ(back.Pending[0].Before[1].Profile, "/p/Profile 1");
  EXPECT_EQ(back.Pending[0].Before[1].Entry, "id ---w 1.0.0");
  EXPECT_TRUE(back.Pending[1].HasBefore);
  EXPECT_TRUE(back.Pending[1].Before.empty());

  write_text(data.path() / "installs.json",
             R"({"schema": 1, "pending": [{"dir": "/a", "from": "1.0.0", "to": "1.1.0",
                 "at": "2026-10-25T06:00:00.000Z"}], "bad": []})");
  back = ReadInstalls(data.str());
  ASSERT_EQ(back.Pending.size(), 1u);
  EXPECT_FALSE(back.Pending[0].HasBefore);
}

}  // namespace
}  // namespace morvika::state
