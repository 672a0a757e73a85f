// Parsing of the process's command line, in process.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/command_line.h"

namespace {

// Compared byte for byte, including the tab after the four spaces. Help prints it alone, and
// failures print it after their message.
const std::string kUsage = "Usage of kelvra:\n  -version\n    \tShow version information\n";

// One command line and its expected outcome. Rows with an exit status leave version at false as a
// filler, because the test does not look at it then.
struct Case {
  std::vector<std::string_view> args;
  bool version;              // when the process runs on
  std::optional<int> exit;   // when it ends here
  std::string message;       // written to standard error before ending
};

// GoogleTest finds this through the namespace of Case and prints a row as "[-version][-h]" rather
// than as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  for (auto a : c.args) *os << '[' << a << ']';
}

class ParseCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCommandLine, FollowsFlagRules) {
  const Case& c = GetParam();
  cmd::Parsed got = cmd::ParseCommandLine("kelvra", c.args);
  EXPECT_EQ(got.exitStatus, c.exit);
  EXPECT_EQ(got.message, c.message);
  // The options only mean something when the process runs on. "-version -h" ends with status 0,
  // whatever was set before the help flag.
  if (!c.exit) {
    EXPECT_EQ(got.options.Version, c.version);
  }
}

// Options are handled from left to right, and the first failure or help request ends the parse, so
// "-nope -h" reports the unknown flag. Messages name the flag with one dash and without its value:
// "--nope=1" is reported as "-nope". A bad value is quoted with control characters and invalid
// bytes escaped, while valid UTF-8 stays readable.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    ::testing::Values(
        Case{{}, false, {}, ""}, Case{{"-version"}, true, {}, ""}, Case{{"--version"}, true, {}, ""},
        Case{{"-version=true"}, true, {}, ""}, Case{{"-version=1"}, true, {}, ""}, Case{{"-version=T"}, true, {}, ""},
        Case{{"-version=True"}, true, {}, ""}, Case{{"--version=TRUE"}, true, {}, ""},
        Case{{"-version=false"}, false, {}, ""}, Case{{"-version=0"}, false, {}, ""},
        Case{{"-version=f"}, false, {}, ""}, Case{{"-version=FALSE"}, false, {}, ""},
        Case{{"-version", "-version=false"}, false, {}, ""},  // the last one wins
        // Options end at the first non-option and after "--"; the rest is not looked at.
        Case{{"serve", "-version"}, false, {}, ""}, Case{{"-", "-version"}, false, {}, ""},
        Case{{"--", "-version"}, false, {}, ""}, Case{{"-version", "--", "-nope"}, true, {}, ""},
        Case{{"-version", "extra", "-nope"}, true, {}, ""},
        // Help, wherever it comes among the options.
        Case{{"-h"}, false, 0, kUsage}, Case{{"-help"}, false, 0, kUsage}, Case{{"--help"}, false, 0, kUsage},
        Case{{"-version", "-h"}, false, 0, kUsage},
        // Failures.
        Case{{"-nope"}, false, 2, "flag provided but not defined: -nope\n" + kUsage},
        Case{{"--nope=1"}, false, 2, "flag provided but not defined: -nope\n" + kUsage},
        Case{{"-Version"}, false, 2, "flag provided but not defined: -Version\n" + kUsage},
        Case{{"-nope", "-h"}, false, 2, "flag provided but not defined: -nope\n" + kUsage},
        Case{{"-version=maybe"}, false, 2, "invalid boolean value \"maybe\" for -version: parse error\n" + kUsage},
        Case{{"-version="}, false, 2, "invalid boolean value \"\" for -version: parse error\n" + kUsage},
        Case{{"-version=yes"}, false, 2, "invalid boolean value \"yes\" for -version: parse error\n" + kUsage},
        Case{{"-version=a\"b\n\x01\xff"},
             false,
             2,
             "invalid boolean value \"a\\\"b\\n\\x01\\xff\" for -version: parse error\n" + kUsage},
        Case{
            {"-version=\xc3\xa9"}, false, 2, "invalid boolean value \"\xc3\xa9\" for -version: parse error\n" + kUsage},
        Case{{"---version"}, false, 2, "bad flag syntax: ---version\n" + kUsage},
        Case{{"-=1"}, false, 2, "bad flag syntax: -=1\n" + kUsage}));

TEST(CommandLine, ProgramNameIsTheBaseNameOfArgv0) {
  struct Case {
    std::vector<const char*> argv;
    const char* want;
  };
  // An empty argv[0], a path ending in a slash and an argument count of zero leave no base name,
  // so the fixed name "kelvra" is used. In the last row the argument array has no elements to
  // read.
  for (const auto& c :
       {Case{{"/usr/local/bin/kelvra-server"}, "kelvra-server"}, Case{{"./kelvra"}, "kelvra"},
        Case{{"kelvra"}, "kelvra"}, Case{{""}, "kelvra"}, Case{{"/opt/"}, "kelvra"}, Case{{}, "kelvra"}}) {
    EXPECT_EQ(cmd::ProgramName(static_cast<int>(c.argv.size()), c.argv.data()), c.want);
  }
  // The name comes from the argument, so the usage text is not tied to the name in kUsage.
  EXPECT_EQ(cmd::Usage("x"), "Usage of x:\n  -version\n    \tShow version information\n");
}

}  // namespace
