#include "update/decide.hpp"

#include <gtest/gtest.h>

namespace morvika::update {
namespace {

TEST(ActionTest, TextsAndNumbers) {
  EXPECT_EQ(String(Action::Update), "update");
  EXPECT_EQ(String(Action::UpToDate), "up-to-date");
  EXPECT_EQ(String(Action::Newer), "newer");
  EXPECT_EQ(String(Action::NotMorvika), "not-morvika");
  EXPECT_EQ(static_cast<int>(Action::NotMorvika), 3);
}

TEST(DecideTest, Table) {
  struct Case {
    const char* installed;
    bool found;
    const char* release;
    bool force;
    Action want;
  };
  const Case cases[] = {
      {"1.0", true, "1.1", false, Action::Update},
      {"1.1", true, "1.1", false, Action::UpToDate},
      {"1.2", true, "1.1", false, Action::Newer},
      {"1.1", true, "1.1", true, Action::Update},
      // Forcing never goes back to a lower version: that is a rollback.
      {"1.3.0", true, "1.1.0", true, Action::Newer},
      {"1.10", true, "1.9", true, Action::Newer},
      {"1.0", true, "1.1", true, Action::Update},
      {"1.0", false, "1.1", false, Action::NotMorvika},
      {"1.0", false, "1.1", true, Action::NotMorvika},
      // A manifest that broke off before its version reads as empty: older than 1.x.
      {"", true, "1.0", false, Action::Update},
      {"", true, "0.0", false, Action::UpToDate},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(c.installed, c.found, c.release, c.force), c.want)
        << c.installed << " " << c.found << " " << c.release << " " << c.force;
  }
}

}  // namespace
}  // namespace morvika::update
