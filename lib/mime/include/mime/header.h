#pragma once

// Header fields that any mail server carries unharmed: text that is not plain printable ASCII is
// written as RFC 2047 encoded words (UTF-8, Q encoding, at most 75 characters each, one per folded
// line of at most 76 characters), unless the server takes UTF-8 headers (SMTPUTF8). Decoded, a
// field holds exactly the text it was given.

#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

// The text as encoded words separated by CR LF and a blank; the first word fits on a line that
// already holds `column` characters. Every word holds whole UTF-8 characters.
std::string EncodeWords(std::string_view text, std::size_t column);

// "Name: value\r\n" for free text such as a subject. `utf8` when the server offered SMTPUTF8.
std::string UnstructuredField(std::string_view name, std::string_view value, bool utf8);

// "Name: display name <address>\r\n". The address is written as it is.
std::string MailboxField(std::string_view name, std::string_view displayName, std::string_view address, bool utf8);

}  // namespace mime
