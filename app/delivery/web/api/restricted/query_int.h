#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace delivery::web::api::restricted {

// A report query parameter: an optional '+' or '-' followed by decimal digits only (no blanks),
// within the signed 64-bit range, then taken as unsigned (so -1 is 2^64 - 1). Empty for anything
// else, the empty text included.
std::optional<std::uint64_t> ParseIntParam(std::string_view text);

}  // namespace delivery::web::api::restricted
