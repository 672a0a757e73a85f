#pragma once

// The search texts of the administration lists.

#include <cstddef>
#include <string>
#include <string_view>

namespace repository {

// The longest search text, in characters.
inline constexpr std::size_t kMaxSearchLength = 100;

// True for valid UTF-8 of at most kMaxSearchLength characters without control characters.
bool IsValidSearchText(std::string_view text);

// A LIKE pattern (with ESCAPE '!') matching every text that contains `text`.
std::string ContainsPattern(std::string_view text);

}  // namespace repository
