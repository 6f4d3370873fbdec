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

TEST(CommandLineError, InTheReadersLanguage) {
  const struct {
    std::vector<std::string> args;
    std::string en, ko;
  } cases[] = {
      {{"--nosuch"}, "flag provided but not defined: -nosuch", "없는 옵션 -nosuch"},
      {{"--dir"}, "flag needs an argument: -dir", "옵션 -dir 에 값이 필요함"},
      {{"--force=maybe"},
       "invalid boolean value \"maybe\" for -force: parse error",
       "옵션 -force 의 값 \"maybe\" 은(는) 참·거짓이 아님"},
      {{"---x"}, "bad flag syntax: ---x", "옵션 형식이 틀림: ---x"},
      {{"--auto=ON"}, "--auto takes on or off", "--auto 는 on 또는 off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed p = parseArgs(c.args);
    ASSERT_TRUE(p.err);
    EXPECT_EQ(commandLineError("en", *p.err), c.en);
    EXPECT_EQ(commandLineError("ko", *p.err), c.ko);
  }
  const Error unknown("알 수 없는 인자 \"extra\"");
  EXPECT_EQ(commandLineError("en", unknown), "unknown argument \"extra\"");
  EXPECT_EQ(commandLineError("ko", unknown), unknown.text());
  EXPECT_EQ(usage("en"),
            "usage: morvika-updater [--background] [--force] [--rollback] [--dir <folder>] "
            "[--auto on|off] [--version]");
  EXPECT_EQ(usage("ko"),
            "사용: morvika-updater [--background] [--force] [--rollback] [--dir <폴더>] "
            "[--auto on|off] [--version]");
}

}  // namespace
}  // namespace morvika::app
