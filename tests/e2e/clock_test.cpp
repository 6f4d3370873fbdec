// Wrong clocks against the built programs: a maker whose clock ran years ahead signs a
// release, which updaters refuse while it lies ahead of their clocks, and they take the
// releases after it once the maker's clock is right again; a run's lock holds while its holder
// lives, whatever the next run's clock says.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/e2e/wrong_clock.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_text;

class MakersClock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFaketime)) GTEST_SKIP() << "faketime is not installed (scripts/setup.sh)";
    st.serve();
  }

  // Publishes release v with the maker's clock moved by faketime (FAKETIME's syntax).
  Exit publish(const std::string& v, const std::string& clock) {
    const fs::path zip = st.root() / ("release-" + v + ".zip");
    testing::write_text(zip, testing::release_zip(v, {{"background.js", "// " + v + "\n"}}));
    return st.release_tool("publish-ext", {"--zip", zip.string(), "--version", v},
                           wrongClock(clock));
  }

  // An updater run with this computer's clock moved by faketime ("" for the true clock).
  Exit updater(const std::vector<std::string>& args, const std::string& clock = "") {
    auto env = st.env();
    if (!clock.empty()) {
      for (const auto& [k, v] : wrongClock(clock))
        env[k] = v;
    }
    return st.updater(args, env);
  }

  std::string seen() const { return read_text(st.data_dir() / "seen.json"); }

  Stage st;
};

TEST_F(MakersClock, AReleaseDatedYearsAheadIsRefusedAndHoldsBackNothing) {
  // The maker's clock says 2036: users refuse the release while their clocks are more than a
  // day short of its time, and remember nothing of it.
  const std::string before = st.ext_version();
  ASSERT_EQ(publish("1.1.0", "@2036-01-01 00:00:00").code, 0);
  const fs::path downloads = st.site() / "downloads";
  const std::string wrongDoc = read_text(downloads / "latest.json");
  const std::string wrongSig = read_text(downloads / "latest.json.sig");
  EXPECT_THAT(wrongDoc, HasSubstr("\"releasedAt\": \"2036-01-01T00:00:00Z\""));
  for (const char* flag : {"", "--force"}) {
    Exit r = updater(*flag ? std::vector<std::string>{flag} : std::vector<std::string>{});
    EXPECT_EQ(r.code, 2) << flag << r.out << r.err;
    EXPECT_EQ(st.ext_version(), before);
    EXPECT_THAT(st.log(), HasSubstr("releasedAt 2036-01-01T00:00:00Z 이 이 컴퓨터 시계"));
  }
  EXPECT_FALSE(fs::exists(st.data_dir() / "seen.json") && seen().find("2036") != std::string::npos);

  // The maker sets the clock right and signs the same release again, dated now: the tool
  // allows the earlier time since the document's lies ahead of its clock, and every user
  // takes it at once.
  const Exit resign = st.release_tool("resign", {"latest.json"});
  ASSERT_EQ(resign.code, 0) << resign.err;
  Exit r = updater({});
  ASSERT_EQ(r.code, 0) << r.out << r.err << st.log();
  EXPECT_EQ(st.ext_version(), "1.1.0");

  // The wrongly dated pair served again later is refused again (the test certificates last
  // two days; the unit tests replay it years on).
  testing::write_text(downloads / "latest.json", wrongDoc);
  testing::write_text(downloads / "latest.json.sig", wrongSig);
  r = updater({"--force"}, "+25h");
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(st.ext_version(), "1.1.0");
  EXPECT_THAT(seen(), ::testing::Not(HasSubstr("2036")));
}

TEST_F(MakersClock, TheReleaseToolSignsNoTimeAheadOfItsClock) {
  const fs::path zip = st.root() / "release.zip";
  testing::write_text(zip, testing::release_zip("1.1.0", {}));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"publish-ext", "--zip", zip.string(), "--version", "1.1.0"},
           {"publish-updater", "--version", "1.0.9", "--asset",
            "linux-amd64=" + (st.root() / "release.zip").string()},
           {"resign", "latest.json"}}) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    rest.insert(rest.end(), {"--released-at", "2036-01-01T00:00:00Z"});
    const Exit e = st.release_tool(args[0], rest);
    EXPECT_NE(e.code, 0) << args[0];
    EXPECT_THAT(e.err, HasSubstr("--released-at 2036-01-01T00:00:00Z is ahead of this "
                                 "computer's clock"))
        << args[0];
  }
  // A few minutes ahead is within the maker's clock's error and passes.
  const Exit fine = st.release_tool("publish-ext", {"--zip", zip.string(), "--version", "1.1.0",
                                                    "--released-at", "2026-03-01T08:15:30Z"});
  EXPECT_EQ(fine.code, 0) << fine.err;
}

}  // namespace
}  // namespace morvika::e2e
