#pragma once

// The quoted-printable transfer encoding of a text body (RFC 2045 section 6.7).

#include <string>
#include <string_view>

namespace mime {

// Lines of at most 76 characters, each ended with CR LF. A CR LF of the text is a line break of
// the encoding; '=', control characters, a lone CR or LF, octets above 127 and white space before
// a line break are written as =XX; longer lines are cut with soft breaks ("=" at the line end),
// never inside an =XX. A text that does not end with CR LF ends with a soft break, so decoding
// gives back exactly the text. Leading dots stay: the SMTP layer doubles them.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace mime
