#pragma once

#include <chrono>
#include <string>

namespace web::detail {

// IMF-fixdate, as HTTP wants it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point when);

}  // namespace web::detail
