// The one decimal parser under each caller's edges: the report parameters (signed, nothing
// outside the 64-bit range), the translations' lang_id (signed, clamped to the range) and the
// language middleware's id (digits only, 32 bits).

#include <integer/parse_integer.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using integer::IntegerSyntax;
using integer::ParseInteger;

// These are both the edges of the default range and the results expected when clamping to it.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Without clamp, a number outside the range gives no value.
const IntegerSyntax kReport{.sign = true};
const IntegerSyntax kClamped{.sign = true, .clamp = true};
// The sign stays off, so "+1" and "-0" are refused although their values lie within the range.
const IntegerSyntax kDigits32{.min = 0, .max = std::numeric_limits<std::uint32_t>::max()};
// Clamping goes to the syntax's own bounds, not to those of the 64-bit type: 6 becomes 5, and so
// does a number of 29 digits that no 64-bit integer can hold.
const IntegerSyntax kSmallRange{.sign = true, .min = -5, .max = 5, .clamp = true};

TEST(ParseInteger, EveryCallersEdges) {
  struct Case {
    std::string text;
    IntegerSyntax syntax;
    std::optional<std::int64_t> want;
  };
  // Clamping rescues only well-formed numbers; "abc" and empty text still give no value. 2^63 is
  // valid only with a minus sign, so the magnitude of the lowest value does not fit the signed
  // type. 18446744073709551616 is 2^64, which would wrap to 0 in unsigned arithmetic and must
  // still be refused. The text with a NUL is built with its length, as otherwise it would end
  // after the "1" and parse.
  const std::vector<Case> cases = {
      {"0", kReport, 0},
      {"-0", kReport, 0},
      {"+7", kReport, 7},
      {"007", kReport, 7},
      {"-1", kReport, -1},
      {"9223372036854775807", kReport, kMax},
      {"9223372036854775808", kReport, std::nullopt},
      {"-9223372036854775808", kReport, kMin},
      {"-9223372036854775809", kReport, std::nullopt},
      {"18446744073709551616", kReport, std::nullopt},
      {"99999999999999999999999999999", kReport, std::nullopt},
      {"", kReport, std::nullopt},
      {"+", kReport, std::nullopt},
      {"-", kReport, std::nullopt},
      {"--1", kReport, std::nullopt},
      {"+-1", kReport, std::nullopt},
      {" 1", kReport, std::nullopt},
      {"1 ", kReport, std::nullopt},
      {"1.5", kReport, std::nullopt},
      {"0x10", kReport, std::nullopt},
      {"1_000", kReport, std::nullopt},
      {std::string("1\0", 2), kReport, std::nullopt},

      {"9223372036854775808", kClamped, kMax},
      {"99999999999999999999999999999", kClamped, kMax},
      {"-9223372036854775809", kClamped, kMin},
      {"-99999999999999999999999999999", kClamped, kMin},
      {"-2", kClamped, -2},
      {"abc", kClamped, std::nullopt},
      {"", kClamped, std::nullopt},

      {"4294967295", kDigits32, 4294967295},
      {"4294967296", kDigits32, std::nullopt},
      {"0", kDigits32, 0},
      {"+1", kDigits32, std::nullopt},
      {"-1", kDigits32, std::nullopt},
      {"-0", kDigits32, std::nullopt},

      {"6", kSmallRange, 5},
      {"-6", kSmallRange, -5},
      {"-5", kSmallRange, -5},
      {"99999999999999999999999999999", kSmallRange, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInteger(c.text, c.syntax), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
