/*
 * Checks that DurationText splits a nanosecond count into hours, minutes and seconds, or uses one
 * smaller unit below a second, without trailing zeros.
 */
#include "delivery/middleware/duration_text.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(DurationText, ShortNotationWithSignificantFractionOnly) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // INT64_MIN has no positive counterpart in int64_t, so its sign cannot be dropped by negating
  // the count.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {850'000, "850µs"},
      {850'123, "850.123µs"},
      {1'500'000, "1.5ms"},
      {1'234'567, "1.234567ms"},
      {2'030'000'000, "2.03s"},
      {62'500'000'000, "1m2.5s"},
      {7'200'000'000'000, "2h0m0s"},
      {-1'500'000, "-1.5ms"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery::middleware::DurationText(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

}  // namespace
