#include "extcheck/extcheck.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tests/support/release_cases.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::extcheck {
namespace {

using testing::TempDir;
using testing::write_text;

std::string ruleOf(const Checked& c) {
  const auto* p = std::get_if<Problem>(&c);
  return p ? p->rule : "";
}

TEST(Check, EachRuleOnBothSidesOfItsLimits) {
  for (const auto& tc : testing::release_cases()) {
    TempDir dir;
    write_text(dir.path() / "manifest.json", tc.manifest);
    for (const auto& [rel, text] : tc.files)
      write_text(dir.path() / rel, text);
    const Checked c = Check(dir.str(), settings::kExtensionID);
    EXPECT_EQ(ruleOf(c), tc.rule) << tc.what;
  }
}

TEST(Check, NamesWhatBrokeTheRuleAndGivesTheFacts) {
  TempDir dir;
  write_text(dir.path() / "manifest.json",
             testing::manifest_with(R"("minimum_chrome_version": "121", "icons": {"16": "i.png"})",
                                    "\"2.0\""));
  auto c = Check(dir.str(), settings::kExtensionID);
  ASSERT_TRUE(std::holds_alternative<Problem>(c));
  EXPECT_EQ(std::get<Problem>(c).subject, "i.png");

  write_text(dir.path() / "i.png", "png");
  c = Check(dir.str(), settings::kExtensionID);
  ASSERT_TRUE(std::holds_alternative<Facts>(c));
  EXPECT_EQ(std::get<Facts>(c).version, "2.0");
  EXPECT_EQ(std::get<Facts>(c).minimumChrome, "121");

  // The same release built for another extension ID is another extension.
  c = Check(dir.str(), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(std::holds_alternative<Problem>(c));
  EXPECT_EQ(std::get<Problem>(c).rule, "key");
  EXPECT_EQ(std::get<Problem>(c).subject, settings::kExtensionID);

  EXPECT_EQ(ruleOf(Check(dir.sub("missing"), settings::kExtensionID)), "manifest.json");
}

#ifndef _WIN32
// A name no Windows file can have is refused even where this system holds such a file: the
// same release would not load there.
TEST(Check, RefusesFileNamesWindowsCannotHold) {
  for (const std::string name : {"bg?.js", "b<g>.js", "b|g.js", "b:g.js", "b*g.js", "b\\g.js",
                                 "bg.js ", "js/aux.js", "js/COM1.txt.js", "js/nul"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string quoted;
    for (char c : name)
      quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    write_text(dir.path() / "manifest.json",
               testing::manifest_with(R"("background": {"service_worker": ")" + quoted + "\"}",
                                      "\"1.0\""));
    write_text(dir.path() / name, "//");
    EXPECT_EQ(ruleOf(Check(dir.str(), settings::kExtensionID)), "files");
  }
  // Names close to those stay allowed.
  for (const std::string name : {"js/auxiliary.js", "js/com10.js", "js/con-fig.js", "a b.js"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_text(
        dir.path() / "manifest.json",
        testing::manifest_with(R"("background": {"service_worker": ")" + name + "\"}", "\"1.0\""));
    write_text(dir.path() / name, "//");
    EXPECT_EQ(ruleOf(Check(dir.str(), settings::kExtensionID)), "");
  }
}
#endif

TEST(Check, ExtensionIDIsTheBrowsersDerivation) {
  EXPECT_EQ(extensionID(testing::kExtensionKey), settings::kExtensionID);
  // Line breaks inside the key, as some makers wrap it, change nothing.
  std::string wrapped(testing::kExtensionKey);
  wrapped.insert(64, "\n");
  EXPECT_EQ(extensionID(wrapped), settings::kExtensionID);
  EXPECT_EQ(extensionID("not Base64!"), "");
  EXPECT_EQ(extensionID(""), "");
}

// The files that stay in a folder beside a release, as the browser sees the two together.
TEST(CheckLeftovers, TheNamesTheBrowserRefusesBesideARelease) {
  TempDir plain, localised;
  write_text(localised.path() / "_locales/en/messages.json", "{}");
  const struct {
    const TempDir& root;
    std::vector<std::string> leftovers;
    std::string rule, subject;  // "" when the folder loads
  } cases[] = {
      {plain, {"notes.txt", "lib/mine.js", "_metadata/x", ".hidden/_y"}, "", ""},
      {plain,
       {"a.txt", "_locales/ko/messages.json"},
       "default_locale",
       "_locales/ko/messages.json"},
      {plain, {"_locales"}, "default_locale", "_locales"},
      {localised, {"_locales/ko/messages.json"}, "", ""},
      {localised, {"_own.js"}, "reserved-names", "_own.js"},
      {plain, {"_x/y/z.js"}, "reserved-names", "_x/y/z.js"},
  };
  for (const auto& c : cases) {
    const auto p = CheckLeftovers(c.root.str(), c.leftovers);
    EXPECT_EQ(p ? p->rule : "", c.rule) << c.leftovers.back();
    EXPECT_EQ(p ? p->subject : "", c.subject) << c.leftovers.back();
  }
}

}  // namespace
}  // namespace morvika::extcheck
