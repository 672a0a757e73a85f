#pragma once

// Reads a received mail back the way a mail reader does: header fields unfolded with their
// encoded words decoded, and the body undone from its transfer encoding. The real judge of the
// mails is Python's email package (email_aiosmtpd_test); this is what the stand-in tests read.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Base64 as in AUTH PLAIN and B-encoded words; nullopt for text that is not (empty included).
std::optional<std::string> DecodeBase64(std::string_view text);

// Quoted-printable: soft line breaks removed, =XX turned into its octet, hard breaks kept.
std::string DecodeQuotedPrintable(std::string_view encoded);

// A header value: folds undone, RFC 2047 encoded words (B or Q) decoded, the white space between
// two adjacent encoded words dropped.
std::string DecodeHeaderValue(std::string_view raw);

struct ReceivedMail {
  std::vector<std::string> headerLines;       // as received, folded lines joined with their CR LF
  std::map<std::string, std::string> headers;  // name as written -> decoded value
  std::string body;                            // decoded by Content-Transfer-Encoding
};

ReceivedMail ParseMail(std::string_view message);

}  // namespace testsupport
