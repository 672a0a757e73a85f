/*
 * Checks that Quote wraps text in double quotes, keeps printable UTF-8 and escapes the rest.
 */
#include <textquote/textquote.h>

#include <gtest/gtest.h>

namespace {

TEST(TextQuote, EscapesWhatWouldBreakALineAndKeepsPrintableText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"zażółć µs", R"("zażółć µs")"},
      {"\xff\xfe", R"("\xff\xfe")"},                  // invalid UTF-8
      {"\xc0\xae", R"("\xc0\xae")"},                  // overlong form
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(textquote::Quote(c.in), c.out) << c.out;
}

}  // namespace
