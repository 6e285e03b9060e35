#include "base/flag/flag.h"

#include <gtest/gtest.h>

namespace {

using base::flag::FlagSet;

// The service's four options on a fresh set.
struct Options {
  std::string conf, file, level;
  bool stdout = false;
  FlagSet set{"prog"};
  Options() {
    set.String(&conf, "conf", "conf.toml", "default config path");
    set.String(&level, "level", "", "log level");
    set.String(&file, "file", "", "log will print into file {log}");
    set.Bool(&stdout, "stdout", true, "log will print into stdout");
  }
};

TEST(FlagSet, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string conf, level;
    bool stdout;
  };
  const Case cases[] = {
      {{}, "conf.toml", "", true},
      {{"-conf", "a.toml"}, "a.toml", "", true},
      {{"--conf=b.toml", "-level=warn"}, "b.toml", "warn", true},
      {{"-conf=a", "--conf", "b", "-conf", "c"}, "c", "", true},  // the last one wins
      {{"-conf="}, "", "", true},
      {{"-conf", "-stdout=false"}, "-stdout=false", "", true},  // the next argument, whatever
      {{"-level", "x=y"}, "conf.toml", "x=y", true},
      {{"-stdout=false"}, "conf.toml", "", false},
      {{"-stdout=false", "--stdout"}, "conf.toml", "", true},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-stdout", "false", "-conf", "x"}, "conf.toml", "", true},
      {{"-level", "warn", "-", "-conf", "x"}, "conf.toml", "warn", true},
      {{"--", "-conf", "x"}, "conf.toml", "", true},
      {{"serve", "-conf", "x"}, "conf.toml", "", true},
      {{"-stdout=0", "--", "-port"}, "conf.toml", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    auto out = o.set.Parse(c.args);
    EXPECT_TRUE(out.err.ok()) << out.err.message();
    EXPECT_FALSE(out.help);
    EXPECT_EQ(o.conf, c.conf);
    EXPECT_EQ(o.level, c.level);
    EXPECT_EQ(o.stdout, c.stdout);
  }
}

TEST(FlagSet, BooleanSpellings) {
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Options o;
    o.stdout = false;
    EXPECT_TRUE(o.set.Parse({"-stdout=" + t}).err.ok());
    EXPECT_TRUE(o.stdout) << t;
  }
  for (std::string f : {"0", "f", "F", "false", "FALSE", "False"}) {
    Options o;
    EXPECT_TRUE(o.set.Parse({"-stdout=" + f}).err.ok());
    EXPECT_FALSE(o.stdout) << f;
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: help
  };
  const Case cases[] = {
      {{"-h"}, ""},
      {{"--help", "-port"}, ""},
      {{"-conf", "x", "-h=1"}, ""},
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-conf"}, "flag needs an argument: -conf"},
      {{"-stdout=no"}, "invalid boolean value \"no\" for -stdout: parse error"},
      {{"-stdout="}, "invalid boolean value \"\" for -stdout: parse error"},
      {{"-stdout=yes\n"}, "invalid boolean value \"yes\\n\" for -stdout: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-conf", "a", "-Conf", "b"}, "flag provided but not defined: -Conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o;
    auto out = o.set.Parse(c.args);
    EXPECT_EQ(out.help, c.err.empty());
    EXPECT_EQ(out.err.ok() ? "" : out.err.message(), c.err);
  }
}

TEST(FlagSet, Usage) {
  Options o;
  EXPECT_EQ(o.set.Usage(),
            "Usage of prog:\n"
            "  -conf string\n"
            "    \tdefault config path (default \"conf.toml\")\n"
            "  -file string\n"
            "    \tlog will print into file {log}\n"
            "  -level string\n"
            "    \tlog level\n"
            "  -stdout\n"
            "    \tlog will print into stdout (default true)\n");

  // A hidden option is read but left out of the usage text.
  bool version = false;
  std::string before = o.set.Usage();
  o.set.Bool(&version, "version", false, "print the version and exit");
  o.set.Hide("version");
  EXPECT_EQ(o.set.Usage(), before);
  EXPECT_TRUE(o.set.Parse({"-version"}).err.ok());
  EXPECT_TRUE(version);
}

}  // namespace
