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
  EXPECT_THAT(*first, ::testing::MatchesRegex("[0-9a-f]{32}"));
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

}  // namespace
}  // namespace morvika::state
