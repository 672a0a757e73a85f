/*
 * Checks the .env parser and loader by comparing whole results: entry lists for accepted text,
 * exact messages for rejected text. The parse tests hand strings to Parse and touch neither files
 * nor the environment. The load tests run in a fixture that clears three variables, gives each
 * test its own directory and puts everything back afterwards. A test there writes its file, calls
 * Load and reads the process environment to see the effect.
 */
#include "dotenv/dotenv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace dotenv {
// Sits in namespace dotenv because GoogleTest finds PrintTo by argument-dependent lookup.
// PrintToString quotes and escapes the value, so a stray CR or tab shows in a failure message.
void PrintTo(const Entry& e, std::ostream* os) { *os << e.name << "=" << testing::PrintToString(e.value); }
}  // namespace dotenv

namespace {

using Entries = std::vector<dotenv::Entry>;

TEST(DotenvParse, Syntax) {
  struct Case {
    std::string name;
    std::string text;
    Entries want;
  };
  // Entries are compared in order and with duplicates, so a name assigned twice yields two
  // entries. References use the value at that point: A=1 then A=$A$A gives 11, and B=$A after it
  // also gives 11. In the greedy case $AB takes the longest capital name and gives b, while $Ab
  // stops at the lower-case letter and gives a followed by b.
  const Case cases[] = {
      {"plain and colon forms", "A=1\nB: two\nC = three\n", {{"A", "1"}, {"B", "two"}, {"C", "three"}}},
      {"export prefix", "export A=1\nexport\tB=2\nexport=3\n", {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
      {"names with dots and digits", "a.b_C9=x\n", {{"a.b_C9", "x"}}},
      {"blank and comment lines", "\n   \n# c=1\n  # indented\nA=1\n\n", {{"A", "1"}}},
      {"CR LF line ends", "A=1\r\nB='x'\r\nC=\"y\"\r\n", {{"A", "1"}, {"B", "x"}, {"C", "y"}}},
      {"unquoted is trimmed", "A=   spaced out \t\n", {{"A", "spaced out"}}},
      {"empty values", "A=\nB=''\nC=\"\"\nD= # only a comment\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"comment needs white space before #",
       "A=a#b\nB=a #b\nC=#x\nD=a\t# c\n",
       {{"A", "a#b"}, {"B", "a"}, {"C", "#x"}, {"D", "a"}}},
      {"hash inside quotes", "A='a #b'\nB=\"a #b\" # c\n", {{"A", "a #b"}, {"B", "a #b"}}},
      {"single quotes are literal", R"(A='x\ny $A ${A} "q"')", {{"A", R"(x\ny $A ${A} "q")"}}},
      {"double-quote escapes", R"(A="l1\nl2\rr \"q\" \\ \$ \x")", {{"A", "l1\nl2\rr \"q\" \\ $ x"}}},
      {"last line without line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"multi-line double quotes", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"expansion from earlier lines",
       "H=host\nP=42\nU=$H:$P\nQ=\"${H}_x $P\"\nS='$H'\nM=$MISSING-${MISSING}.\n",
       {{"H", "host"}, {"P", "42"}, {"U", "host:42"}, {"Q", "host_x 42"}, {"S", "$H"}, {"M", "-."}}},
      {"reference is greedy and capital only",
       "A=a\nAB=b\nX=$AB $Ab ${a} $ $\n",
       {{"A", "a"}, {"AB", "b"}, {"X", "b ab ${a} $ $"}}},
      {"later statements see the latest value", "A=1\nA=$A$A\nB=$A\n", {{"A", "1"}, {"A", "11"}, {"B", "11"}}},
      {"escaped dollar is not expanded", "A=1\nB=\"\\$A\"\n", {{"A", "1"}, {"B", "$A"}}},
      {"text after a closing quote is ignored", "A=\"x\" tail\nB='y'z\n", {{"A", "x"}, {"B", "y"}}},
  };
  for (const auto& c : cases) {
    auto got = dotenv::Parse(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DotenvParse, FailuresNameTheLineAndNeverTheValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"A=1\nMY-VAR=secret\n", "line 2: invalid character \"-\" in variable name"},
      {"A=1\n\nMY VAR=secret\n", "line 3: invalid character \" \" in variable name"},
      {"=secret\n", "line 1: missing variable name"},
      {"A=1\nsecret\n", "line 2: missing \"=\" or \":\" after the variable name"},
      {"A=1\nB=\"secret\nC=2\n", "line 2: unclosed double quote"},
      {"B=\"ends in backslash\\", "line 1: unclosed double quote"},
      {"A=\"x\"\nB='secret\n", "line 2: unclosed single quote"},
      {"A=\"a\nb\"\nC\xc3\xa9=1\n", "line 3: invalid character byte 0xc3 in variable name"},
      {std::string("A=sec\0ret\n", 10), "line 1: value contains a NUL byte"},
  };
  // Each line repeats the one before twice: twenty lines make a value of a million bytes,
  // thirty of a thousand million. Twenty-one lines pass the limit.
  std::string doubling = "V0=xx\n";
  for (int i = 1; i <= 30; ++i) doubling += fmt::format("V{}=$V{}${{V{}}}\n", i, i - 1, i - 1);
  const Case growing[] = {{doubling, "line 21: value longer than 1048576 bytes once its references are replaced"},
                          {"A=" + std::string(1024 * 1024, 'a') + "\nB=\"$A$A\"\n",
                           "line 2: value longer than 1048576 bytes once its references are replaced"}};
  // The text is left out of the failure messages here, since one of these inputs is over a million
  // bytes long.
  for (const auto& c : growing) {
    auto got = dotenv::Parse(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  for (const auto& c : cases) {
    auto got = dotenv::Parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
}

// A temporary file and a set of environment variables, restored afterwards.
class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelvra-dotenv-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // This only forms the name. No file exists until Write is called, which the test for a missing
    // file relies on.
    path_ = (dir_ / ".env").string();
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The value is copied before unsetenv, since the pointer from getenv may not outlive a
      // change to the environment. An absent variable is kept as nullopt, apart from one that is
      // set but empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before Load
  // runs. Binary mode keeps line ends as given.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  static std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  static constexpr const char* kNames[] = {"KELVRA_DOTENV_A", "KELVRA_DOTENV_B", "KELVRA_DOTENV_C"};
  std::filesystem::path dir_;
  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(DotenvLoad, SetsOnlyVariablesNotAlreadyPresent) {
  ::setenv("KELVRA_DOTENV_A", "from env", 1);
  ::setenv("KELVRA_DOTENV_B", "", 1);  // present but empty still wins
  // C appears twice and the second value must win. A loader that tested for presence before every
  // single assignment would see its own first value and stop at "first".
  Write("KELVRA_DOTENV_A=file\nKELVRA_DOTENV_B=file\nKELVRA_DOTENV_C=first\nKELVRA_DOTENV_C=second\n");
  ASSERT_TRUE(dotenv::Load(path_).has_value());
  EXPECT_EQ(Env("KELVRA_DOTENV_A"), "from env");
  EXPECT_EQ(Env("KELVRA_DOTENV_B"), "");
  EXPECT_EQ(Env("KELVRA_DOTENV_C"), "second");
}

// A is valid and comes before the broken line, so it stays unset only if the whole text is parsed
// before anything is set.
TEST_F(DotenvLoad, AFileThatFailsToParseSetsNothing) {
  Write("KELVRA_DOTENV_A=1\nKELVRA_DOTENV_B=\"open\n");
  auto r = dotenv::Load(path_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "parse " + path_ + ": line 2: unclosed double quote");
  EXPECT_EQ(Env("KELVRA_DOTENV_A"), std::nullopt);
}

TEST_F(DotenvLoad, UnreadableFilesReportTheStep) {
  auto missing = dotenv::Load(path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + path_ + ": no such file or directory");

  // A directory can be opened for reading but not read, so the message names the read step instead
  // of open.
  auto directory = dotenv::Load(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "read " + dir_.string() + ": is a directory");
}

}  // namespace
