#pragma once

#include <chrono>
#include <string>

namespace delivery::middleware {

// A length of time in the usual short notation: "0s", "120ns", "1.5µs", "850µs", "1.5ms", "2.03s",
// "1m2.5s", "2h0m0s". The fraction keeps only significant digits.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace delivery::middleware
