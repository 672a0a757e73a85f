#pragma once

// The one parser of decimal integers in outside text (path parameters, query parameters,
// cookies, settings). Its callers differ only at the edges, and each names its edges in an IntegerSyntax.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace integer {

struct IntegerSyntax {
  // An optional leading '+' or '-' before the digits.
  bool sign = false;
  // The accepted values.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // A number beyond min..max gives the nearest of the two instead of nothing.
  bool clamp = false;
};

// At least one decimal digit, nothing else but the sign the syntax allows (no blanks, no "0x",
// no separators); leading zeros are fine. Nothing for any other text, the empty one included.
std::optional<std::int64_t> ParseInteger(std::string_view text, const IntegerSyntax& syntax);

}  // namespace integer
