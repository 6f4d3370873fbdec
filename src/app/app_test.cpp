#include <gtest/gtest.h>

#include "app/app.hpp"

namespace morvika::app {
namespace {

struct Case {
  std::vector<std::string> args;
  std::string err;  // expected error text, "" for none
  std::vector<std::string> rest;
  bool version = false;
};

TEST(ParseArgs, RulesAndMessages) {
  const Case cases[] = {
      {{"-psn_0_12345", "--force"}, "", {}},
      {{"-psn"}, "flag provided but not defined: -psn", {}},
      {{"--auto=ON"}, "--auto 는 on 또는 off", {}},
      {{"--auto="}, "", {}},
      {{"--auto", "off"}, "", {}},
      {{"--version", "extra"}, "", {"extra"}, true},
      {{"--version", "--nosuch"}, "flag provided but not defined: -nosuch", {}, true},
      {{"-v=false"}, "", {}, false},
      {{"-v"}, "", {}, true},
      {{"foo"}, "", {"foo"}},
      {{"--force", "foo"}, "", {"foo"}},
      {{"--force", "false"}, "", {"false"}},
      {{"--dir"}, "flag needs an argument: -dir", {}},
      {{"--force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error", {}},
      {{"-h"}, "flag: help requested", {}},
      {{"--help"}, "flag: help requested", {}},
      {{"---x"}, "bad flag syntax: ---x", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--", "--force"}, "", {"--force"}},
      {{"-", "x"}, "", {"-", "x"}},
      {{"-force=T", "-rollback=0"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parseArgs(c.args);
    EXPECT_EQ(p.err ? p.err->text() : "", c.err);
    if (c.err.empty()) {
      EXPECT_EQ(p.rest, c.rest);
    }
    EXPECT_EQ(p.version, c.version);
  }
}

TEST(ParseArgs, FillsArgs) {
  Parsed p = parseArgs({"-background", "--force=true", "--rollback", "--dir=/x/y", "-auto", "on"});
  ASSERT_FALSE(p.err);
  EXPECT_TRUE(p.args.Background);
  EXPECT_TRUE(p.args.Force);
  EXPECT_TRUE(p.args.Rollback);
  EXPECT_EQ(p.args.Dir, "/x/y");
  EXPECT_EQ(p.args.Auto, "on");
  EXPECT_FALSE(parseArgs({"--force=false"}).args.Force);
}

}  // namespace
}  // namespace morvika::app
