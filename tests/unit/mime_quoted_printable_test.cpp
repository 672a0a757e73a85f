// The quoted-printable body encoding: exact output for the cases where encoders go wrong, and for
// texts of every shape the two properties that matter: no line beyond 76 characters, and decoding
// gives back exactly the text.

#include <mime/quoted_printable.h>

#include "support/mail_decode.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// The texts are std::string, so a case can hold a NUL octet.
struct QpCase {
  const char* name;
  std::string in;
  std::string out;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case name instead of
// the raw members.
void PrintTo(const QpCase& c, std::ostream* os) { *os << c.name; }

using testsupport::DecodeQuotedPrintable;

// Splits at CRLF and drops it, but keeps the '=' of a soft break, so that it counts towards the
// line length.
std::vector<std::string> Lines(const std::string& qp) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < qp.size()) {
    const auto eol = qp.find("\r\n", pos);
    out.push_back(qp.substr(pos, eol - pos));
    // Without a final CRLF the rest is one last line. Adding 2 to npos would wrap round to 1 and
    // the loop would never end.
    pos = eol == std::string::npos ? qp.size() : eol + 2;
  }
  return out;
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

class QuotedPrintableCases : public ::testing::TestWithParam<QpCase> {};

// Each case is checked both ways: the exact encoded text, and the original given back by decoding
// it.
TEST_P(QuotedPrintableCases, EncodesAsExpected) {
  const auto& c = GetParam();
  const auto encoded = mime::EncodeQuotedPrintable(c.in);
  EXPECT_EQ(encoded, c.out);
  EXPECT_EQ(DecodeQuotedPrintable(encoded), c.in);
}

// A soft break adds an '=', so 75 characters fill a line of 76. After 74 characters an =3D no
// longer fits and moves on whole. A break may fall between the octets of one character: twelve
// =C5=BC take 72 columns, =C5 fills it to 75 and =BC starts the next line.
INSTANTIATE_TEST_SUITE_P(
    Texts, QuotedPrintableCases,
    ::testing::Values(QpCase{"empty", "", ""}, QpCase{"plain_gets_a_final_soft_break", "<p>a</p>", "<p>a</p>=\r\n"},
                      QpCase{"equals_sign", "a=b", "a=3Db=\r\n"},
                      QpCase{"utf8", "Zażółć", "Za=C5=BC=C3=B3=C5=82=C4=87=\r\n"},
                      QpCase{"crlf_is_a_line_break", "<p>a</p>\r\n<p>b</p>\r\n", "<p>a</p>\r\n<p>b</p>\r\n"},
                      QpCase{"lone_lf_and_cr_are_octets", "a\nb\rc", "a=0Ab=0Dc=\r\n"},
                      QpCase{"cr_before_crlf", "a\r\r\nb", "a=0D\r\nb=\r\n"},
                      QpCase{"blank_before_line_break", "a \r\nb\t\r\n", "a=20\r\nb=09\r\n"},
                      QpCase{"blank_at_the_end_stays_before_the_soft_break", "a ", "a =\r\n"},
                      QpCase{"inner_blanks_stay", "a b\tc", "a b\tc=\r\n"},
                      QpCase{"controls_and_delete", std::string("\x01\x7f\0", 3), "=01=7F=00=\r\n"},
        // The SMTP layer doubles leading dots; here they stay as they are.
                      QpCase{"a_line_of_only_dots", "...\r\n.\r\n", "...\r\n.\r\n"},
                      QpCase{"75_characters_fit", Repeat("x", 75), Repeat("x", 75) + "=\r\n"},
                      QpCase{"76_characters_break", Repeat("x", 76), Repeat("x", 75) + "=\r\nx=\r\n"},
        // An =XX never straddles a soft break.
                      QpCase{"equals_at_the_line_end", Repeat("x", 74) + "=", Repeat("x", 74) + "=\r\n=3D=\r\n"},
                      QpCase{"long_multibyte_line", Repeat("ż", 13), Repeat("=C5=BC", 12) + "=C5=\r\n=BC=\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Long translated paragraphs with every awkward character, cut at every possible offset.
TEST(QuotedPrintable, NoLineExceeds76AndDecodingGivesTheTextBack) {
  const std::vector<std::string> pieces = {"ż", "€", "😀", "=", " ", "\t", ".", "\r\n", "a", "<p class=\"x\">"};
  std::vector<std::string> texts;
  // The shifts 0 to 79 cover more than one full line, so the first break meets the repeated pieces
  // at every column.
  for (std::size_t shift = 0; shift < 80; ++shift) {
    std::string text(shift, 'x');
    // The step 7 shares no factor with the ten pieces, so every piece is used in each run of ten.
    for (int i = 0; i < 300; ++i) text += pieces[(i * 7 + shift) % pieces.size()];
    texts.push_back(text);
  }
  texts.push_back(Repeat("ą", 3000));
  // A line of nothing but blanks: its last one stands before a real line break and must be
  // encoded.
  texts.push_back(Repeat(".", 200) + "\r\n" + Repeat(" ", 200) + "\r\n");
  for (const auto& text : texts) {
    const auto encoded = mime::EncodeQuotedPrintable(text);
    ASSERT_EQ(DecodeQuotedPrintable(encoded), text);
    ASSERT_TRUE(encoded.ends_with("\r\n"));
    for (const auto& line : Lines(encoded)) {
      ASSERT_LE(line.size(), 76u) << line;
      // Mail systems may strip blanks at the end of a line, so a line must end in something else,
      // be it an =20 or the '=' of a soft break.
      ASSERT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
      for (char c : line) ASSERT_TRUE(c == '\t' || (c >= 32 && c <= 126)) << line;
    }
  }
}

}  // namespace
