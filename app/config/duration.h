#pragma once

#include "errors/error.h"

#include <chrono>
#include <string_view>

namespace config {

// Durations as the configuration writes them: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit (ns, us, µs, ms, s, m, h), as in "300ms", "1.5h",
// "2h45m"; "0" alone needs no unit. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "30"`, `time: unknown unit "d" in duration "1d"`.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace config
