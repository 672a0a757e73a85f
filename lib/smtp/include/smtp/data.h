#pragma once

// The DATA section as it goes over the wire.

#include <string>
#include <string_view>

namespace smtp {

// Every line end (CR LF, a lone LF or a lone CR) becomes CR LF, a line starting with "." gets a
// second one, the last line is ended and the terminating ".\r\n" follows.
std::string EncodeData(std::string_view message);

}  // namespace smtp
