#include <integer/parse_integer.h>

#include <algorithm>

namespace integer {

std::optional<std::int64_t> ParseInteger(std::string_view text, const IntegerSyntax& syntax) {
  bool negative = false;
  if (syntax.sign && !text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude stops at 2^63 + 1, beyond every int64, so that it cannot overflow.
  constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
  constexpr std::uint64_t kBeyond = kTwoTo63 + 1;
  std::uint64_t magnitude = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    magnitude = magnitude > (kBeyond - 9) / 10 ? kBeyond : std::min(kBeyond, magnitude * 10 + digit);
  }
  const bool belowInt64 = negative && magnitude > kTwoTo63;
  const bool aboveInt64 = !negative && magnitude >= kTwoTo63;
  std::int64_t value = 0;
  if (!belowInt64 && !aboveInt64) {
    value = !negative               ? static_cast<std::int64_t>(magnitude)
            : magnitude == kTwoTo63 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
  }
  if (belowInt64 || (!aboveInt64 && value < syntax.min)) {
    return syntax.clamp ? std::optional(syntax.min) : std::nullopt;
  }
  if (aboveInt64 || value > syntax.max) return syntax.clamp ? std::optional(syntax.max) : std::nullopt;
  return value;
}

}  // namespace integer
