#include "main/flags.h"

#include <gtest/gtest.h>

namespace sonwick {
namespace {

struct Opts {
  bool headless = false;
  std::string data, listen = "127.0.0.1:4544";
  int port = 0;
};

FlagSet::Parsed parse(std::vector<std::string> args, Opts& o) {
  FlagSet fs("prog");
  fs.addBool("headless", &o.headless, "start without opening a browser");
  fs.addString("data", &o.data, "data directory");
  fs.addString("listen", &o.listen, "local UI address");
  fs.addInt("nav-port", &o.port, "Navidrome port (default 4533)");
  return fs.parse(args);
}

TEST(Flags, AcceptsOneOrTwoDashesAndBothValueForms) {
  Opts o;
  auto p =
      parse({"--headless", "-data", "/d", "--listen=127.0.0.1:1", "-nav-port=0x10", "rest", "-data", "x"}, o);
  EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.data, "/d");
  EXPECT_EQ(o.listen, "127.0.0.1:1");
  EXPECT_EQ(o.port, 16);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-data", "x"}));  // stops at the first non-flag
}

TEST(Flags, SwitchesTakeValuesOnlyAfterEquals) {
  Opts o;
  auto p = parse({"-headless", "false"}, o);
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(p.rest, std::vector<std::string>{"false"});
  Opts o2;
  parse({"-headless=true", "-headless=F"}, o2);
  EXPECT_FALSE(o2.headless);
  Opts o3;
  auto d = parse({"--", "-headless"}, o3);
  EXPECT_FALSE(o3.headless);
  EXPECT_EQ(d.rest, std::vector<std::string>{"-headless"});
}

TEST(Flags, ComplaintsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-data"}, FlagSet::Outcome::Error, "flag needs an argument: -data"},
      {{"-nav-port", "abc"},
       FlagSet::Outcome::Error,
       "invalid value \"abc\" for flag -nav-port: parse error"},
      {{"-nav-port=99999999999"},
       FlagSet::Outcome::Error,
       "invalid value \"99999999999\" for flag -nav-port: value out of range"},
      {{"-headless=maybe"},
       FlagSet::Outcome::Error,
       "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---data"}, FlagSet::Outcome::Error, "bad flag syntax: ---data"},
      {{"-=x"}, FlagSet::Outcome::Error, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto p = parse(c.args, o);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.message, c.message) << c.args[0];
  }
}

TEST(Flags, UsageListsFlagsSortedWithHelpAndDefaults) {
  Opts o;
  FlagSet fs("prog");
  fs.addBool("headless", &o.headless, "start without opening a browser");
  fs.addString("listen", &o.listen, "local UI address");
  fs.addInt("nav-port", &o.port, "Navidrome port (default 4533)");
  fs.addString("data", &o.data, "data directory");
  EXPECT_EQ(fs.usage(),
            "Usage of prog:\n"
            "  -data string\n    \tdata directory\n"
            "  -headless\n    \tstart without opening a browser\n"
            "  -listen string\n    \tlocal UI address (default \"127.0.0.1:4544\")\n"
            "  -nav-port int\n    \tNavidrome port (default 4533)\n");
}

}  // namespace
}  // namespace sonwick
