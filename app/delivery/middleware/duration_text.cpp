/*
 * Builds the text from right to left: the unit is written first, then the fraction and the whole
 * numbers are inserted in front of it. Lengths under one second use a single unit, longer ones
 * seconds with minutes and hours as needed.
 */
#include "delivery/middleware/duration_text.h"

#include <cstdint>
#include <string_view>

namespace delivery::middleware {
namespace {

// Prepends the `prec` low decimal digits of `v` as a fraction (".5", nothing when they are all zero)
// and returns the remaining integer part.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    // Digits arrive lowest first, so zeros are dropped until one counts: 1500 with prec 3 yields
    // ".5" and returns 1.
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (significant) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negating as unsigned gives the right magnitude even for the smallest int64_t, whose signed
  // negation would overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    std::string_view unit;
    if (u < kMicro) {
      unit = "ns";
    } else if (u < kMilli) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // 62.5 s leaves 62 after the fraction: 62 % 60 puts 2 before ".5s", and 62 / 60 adds "1m".
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace delivery::middleware
