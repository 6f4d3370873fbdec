// The renderers' output read back by the real tools that judge such files.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "schedule/schedule.hpp"
#include "sys/process.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::schedule {
namespace {

using morvika::testing::TempDir;
using morvika::testing::write_text;

// The program's path found on PATH, empty when it is not installed.
std::string find_program(std::string_view name) {
  // When PATH is unset the search falls back to "/usr/bin:/bin". Empty entries, as in "/a::/b" or
  // a leading colon, are skipped rather than read as the current folder, so that PATH tries
  // "/a/name" and then "/b/name".
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // On the last entry colon is npos, so the substr above took the whole rest; once that entry
    // has been tried, nothing remains to search.
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// ok is false both when the tool could not be started, with output then holding the start error's
// text, and when it ran and failed.
struct Ran {
  bool ok;
  std::string output;
};

// Folds a failure to start the process into the same shape as a failed run, so callers check one
// flag and print one text.
Ran run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto r = sys::run_process(program, args);
  if (!r) return {false, r.error().text()};
  return {r->ok(), r->output};
}

// Runs systemd-analyze on the two units rendered for exe, written into dir.
Ran verify_units(const std::string& analyze, const TempDir& tmp, const std::string& exe) {
  // The service and timer are written under units/ each time, overwriting what an earlier call in
  // the same folder left.
  const auto [service, timer] = RenderSystemd(exe);
  EXPECT_TRUE(writeFile(tmp.sub("units/morvika-updater.service"), service));
  EXPECT_TRUE(writeFile(tmp.sub("units/morvika-updater.timer"), timer));
  // The run folder gives the tool's XDG_RUNTIME_DIR a private place. The mkdir result is ignored,
  // so a folder left by an earlier call is fine.
  const std::string runtime = tmp.sub("run");
  ::mkdir(runtime.c_str(), 0700);
  // Going through /usr/bin/env sets XDG_RUNTIME_DIR for the tool's process alone. Both units are
  // verified together, so the timer's reference to the service can be checked.
  return run_tool("/usr/bin/env", {"XDG_RUNTIME_DIR=" + runtime, analyze, "--user", "verify",
                                   tmp.sub("units/morvika-updater.service"),
                                   tmp.sub("units/morvika-updater.timer")});
}

// A shell script that exits 0, given mode 0755, so the path the units name exists and is
// executable when the units are verified.
std::string make_executable(const std::string& path) {
  write_text(path, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

TEST(Validators, SystemdAcceptsBothUnits) {
  const std::string analyze = find_program("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir tmp;
  // The folder name holds a space, a literal "%u" and non-ASCII letters, all of which the rendered
  // unit must carry through unchanged.
  const std::string exe = make_executable(tmp.sub("my apps/100%u 한글/morvika-updater"));
  const Ran good = verify_units(analyze, tmp, exe);
  EXPECT_TRUE(good.ok) << good.output;
  // Empty output means the tool raised no warning either, not only that it exited successfully.
  EXPECT_EQ(good.output, "");

  // The check has teeth: a single percent sign would be read as a specifier (%u, the user) and the
  // path lost.
  std::string bad = RenderSystemd(exe).first;
  // Undoes only the first "%%" escape, so this relies on the rendered service containing one. The
  // result is then the "%u" the comment above describes.
  bad.replace(bad.find("%%"), 2, "%");
  ASSERT_TRUE(writeFile(tmp.sub("units/morvika-updater.service"), bad));
  // Only the broken service is verified here, reusing the run folder that verify_units already
  // created.
  EXPECT_FALSE(run_tool("/usr/bin/env", {"XDG_RUNTIME_DIR=" + tmp.sub("run"), analyze, "--user",
                                         "verify", tmp.sub("units/morvika-updater.service")})
                   .ok);
}

TEST(Validators, SystemdReadsThePathBackAsWritten) {
  const std::string analyze = find_program("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // Accepted units mean systemd found the executable at the very path written; for names
  // it refuses to run (quotes, backslashes) its refusal names the path as it unquoted it.
  // The executable's word is not subject to "$" expansion, so a "$" stays single.
  for (const char* folder :
       {"a \"b\" \\c\\", "$HOME ${HOME} $$x", "100%u %% 한글 'q' ;", "-@+!:"}) {
    // A fresh TempDir for each folder, so the units and executable of one case never meet
    // another's.
    TempDir tmp;
    const std::string exe = make_executable(tmp.sub(folder) + "/morvika-updater");
    const Ran r = verify_units(analyze, tmp, exe);
    // The path passes if the units are accepted silently, or if they are refused with a message
    // that contains ": " + exe + "\n", that is, the path exactly as it was written.
    EXPECT_TRUE((r.ok && r.output.empty()) || r.output.find(": " + exe + "\n") != std::string::npos)
        << folder << "\n"
        << r.output;
  }
}

// The fixture skips every test in it when xmllint is not on PATH. Each test gets its own tmp_
// folder for the file it writes.
class XmlLint : public ::testing::Test {
 protected:
  void SetUp() override {
    xmllint_ = find_program("xmllint");
    if (xmllint_.empty()) GTEST_SKIP() << "xmllint is not installed";
  }
  // With --noout a well-formed file produces no output; --nonet keeps xmllint from fetching
  // anything over the network.
  Ran lint(const std::string& file) { return run_tool(xmllint_, {"--noout", "--nonet", file}); }
  // Returns the XPath result with one trailing newline stripped. A failed run is recorded as a
  // test failure, but its output is still returned so the comparison that follows shows it.
  std::string xpath(const std::string& file, const std::string& expr) {
    const Ran r = run_tool(xmllint_, {"--nonet", "--xpath", expr, file});
    EXPECT_TRUE(r.ok) << r.output;
    std::string out = r.output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempDir tmp_;

 private:
  std::string xmllint_;
};

TEST_F(XmlLint, ReadsTheUtf16TaskDefinition) {
  using namespace std::chrono;
  // The path mixes "&", "<", ">", backslashes, a four-byte UTF-8 character and double quotes, each
  // of which must survive XML escaping and the UTF-16 conversion.
  const std::string exe = "C:\\Apps\\A&B <x>\\\xF0\x9F\x98\x80 \"Morvika\".exe";
  const std::string user = "CORP\\김민수";
  const std::string file = tmp_.sub("task.xml");
  const std::string bytes = utf16LE(RenderWindowsTask(exe, user, sys_days{2026y / May / 1}));
  // The file must open with the UTF-16 little-endian byte order mark, which lets xmllint detect
  // the encoding.
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  write_text(file, bytes);

  const Ran r = lint(file);
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, "");
  // local-name() matches the elements whatever namespace the document declares. The command is
  // expected wrapped in double quotes.
  EXPECT_EQ(xpath(file, "string(//*[local-name()='Command'])"), "\"" + exe + "\"");
  EXPECT_EQ(xpath(file, "string(//*[local-name()='Principal']/*[local-name()='UserId'])"), user);
  EXPECT_EQ(xpath(file, "string(//*[local-name()='Task']/@version)"), "1.2");
}

TEST_F(XmlLint, ReadsThePropertyList) {
  const std::string exe = "/Users/kim/A&B <x>/\xF0\x9F\x98\x80 'Morvika'.app/Contents/MacOS/u";
  const std::string log = "/Users/kim/Library/Application Support/Morvika & Co/launchd.log";
  const std::string file = tmp_.sub("com.morvika.updater.plist");
  write_text(file, RenderLaunchd(exe, log));

  const Ran r = lint(file);
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, "");
  // The program path must come back as the first string of the first array in the top-level dict.
  EXPECT_EQ(xpath(file, "string(/plist/dict/array[1]/string[1])"), exe);
  EXPECT_EQ(xpath(file, "string(/plist/dict/key[.='StandardErrorPath']/following-sibling::*[1])"),
            log);
  // Exactly nine keys, so a renderer that adds or drops a key fails here even when the other
  // checks pass.
  EXPECT_EQ(xpath(file, "count(/plist/dict/key)"), "9");
}

}  // namespace
}  // namespace morvika::schedule
