#pragma once

#include <string>
#include <string_view>

namespace textquote {

// A double-quoted literal in the common escaped form (as Go's %q writes it): printable UTF-8 as
// is, quote and backslash escaped, control characters as \n, \t, ... or \xHH, invalid UTF-8 bytes
// as \xHH, non-printing code points (Unicode controls and spaces other than " ") as \uXXXX. Used
// wherever outside text is shown in a message or log entry, so it stays on one readable line.
std::string Quote(std::string_view s);

}  // namespace textquote
