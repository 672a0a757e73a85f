/*
 * Checks the encoding of a message for the SMTP DATA phase, one named case per test: line ends
 * become CRLF, a dot at the start of a line is doubled, and a line with a single dot closes the
 * text.
 */
#include <smtp/data.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct DataCase {
  const char* name;
  std::string in;
  std::string out;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the
// struct's bytes.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class EncodeDataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(EncodeDataTest, EndsLinesWithCrLfAndDoublesLeadingDots) {
  EXPECT_EQ(smtp::EncodeData(GetParam().in), GetParam().out);
}

// Bare LF and CR also start a new line for the dot rule: "x\n.\ny" sends its middle line as "..",
// so only the final "." ends the message.
INSTANTIATE_TEST_SUITE_P(
    Messages, EncodeDataTest,
    ::testing::Values(DataCase{"crlf_kept", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
                      DataCase{"lf_becomes_crlf", "a\nb\n", "a\r\nb\r\n.\r\n"},
                      DataCase{"lone_cr_becomes_crlf", "a\rb", "a\r\nb\r\n.\r\n"},
                      DataCase{"last_line_ended", "a", "a\r\n.\r\n"}, DataCase{"empty", "", ".\r\n"},
                      DataCase{"leading_dot", ".hidden\r\n..two\r\n", "..hidden\r\n...two\r\n.\r\n"},
                      DataCase{"first_line_dot", ".", "..\r\n.\r\n"},
                      DataCase{"inner_dot_untouched", "a.b\r\n", "a.b\r\n.\r\n"},
                      DataCase{"terminator_inside_stuffed", "x\r\n.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},
                      DataCase{"bare_lf_dot_smuggle", "x\n.\ny", "x\r\n..\r\ny\r\n.\r\n"},
                      DataCase{"bare_cr_dot_smuggle", "x\r.\ry", "x\r\n..\r\ny\r\n.\r\n"},
                      DataCase{"utf8_unchanged", "Zażółć\r\n", "Zażółć\r\n.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
