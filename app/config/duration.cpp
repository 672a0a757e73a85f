/*
 * Parses a duration text into nanoseconds. ParseDuration strips the sign, then takes number and
 * unit pairs off the front until the text is used up, adding each to an unsigned magnitude held
 * within 2^63, and applies the sign last. Integers carry the whole parts; a double is used only to
 * scale fractions.
 */
#include "config/duration.h"

#include <cstdint>
#include <string>

namespace config {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Names are compared whole, so "ms" is not mistaken for "m" and the order of entries does not
// matter.
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

// Quoted for an error text: quote and backslash escaped, control and non-ASCII bytes as \xHH.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned bytes keep values from 0x80 up positive for the comparison and the shift; the micro
  // sign comes out as \xc2\xb5.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // The loop eats text away, so errors quote this copy of the view.
  const std::string_view orig = text;
  auto invalid = [&] { return errors::Fail(errors::Error::New("time: invalid duration " + Quote(orig))); };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Comes after the sign, so "-0" passes too. In a longer text a zero still needs its unit: "1h0"
  // fails.
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();

    // Whole part; any overflow makes the text invalid.
    std::uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Checked before multiplying, so the product cannot wrap; the check after the addition still
      // lets 2^63 itself through.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool haveWhole = i > 0;
    text.remove_prefix(i);

    // Fraction; digits beyond what fits add nothing measurable and are skipped.
    std::uint64_t fraction = 0;
    // Grows tenfold with each digit kept: ".25" gives fraction 25 and scale 100.
    double scale = 1;
    bool haveFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        // Surplus digits must still be walked over, or they would remain in the text and be
        // reported as a missing unit.
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      haveFraction = j > 0;
      text.remove_prefix(j);
    }
    // Rejects a lone point, as in ".s"; "1.s" and ".5s" are both accepted.
    if (!haveWhole && !haveFraction) return invalid();

    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return errors::Fail(errors::Error::New("time: missing unit in duration " + Quote(orig)));
    const std::string_view unitName = text.substr(0, u);
    text.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) {
      return errors::Fail(errors::Error::New("time: unknown unit " + Quote(unitName) + " in duration " + Quote(orig)));
    }

    // Dividing keeps the check itself from overflowing; for hours, whole may be at most 2562047.
    if (whole > kLimit / unit->nanos) return invalid();
    std::uint64_t value = whole * unit->nanos;
    // "1.5h" has fraction 5 and scale 10, adding 1800000000000 to 3600000000000. Parts below a
    // nanosecond are cut off.
    if (fraction > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit->nanos) / scale));
      if (value > kLimit) return invalid();
    }
    // total is at most kLimit, so this subtraction cannot wrap.
    if (value > kLimit - total) return invalid();
    total += value;
  }
  if (negative) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it without overflow.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  }
  // The checks above admit 2^63 for the negative case; a positive value must stop one below it.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace config
