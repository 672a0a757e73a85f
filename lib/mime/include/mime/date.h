#pragma once

// The date of a message (RFC 5322 section 3.3).

#include <ctime>
#include <string>

namespace mime {

// "Mon, 21 Dec 2026 03:11:42 +0100": the local time of the process with its offset from UTC,
// English names whatever the locale.
std::string FormatDate(std::time_t when);

}  // namespace mime
