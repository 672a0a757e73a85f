#pragma once

// One transactional mail as it goes to the SMTP server: the header fields and the HTML body in
// quoted-printable, so no line comes near the length limit of the protocol however long the
// translated texts are.

#include <string>
#include <string_view>

namespace service::emailService {

struct OutgoingMessage {
  std::string_view fromName;
  std::string_view fromEmail;
  std::string_view to;
  std::string_view subject;
  std::string_view date;       // RFC 5322 date-time
  std::string_view messageID;  // with its angle brackets
  std::string_view html;
};

// The message text; `utf8Headers` when the server takes UTF-8 in header fields, otherwise the
// subject and sender name go as encoded words where they need it.
std::string WriteMessage(const OutgoingMessage& message, bool utf8Headers);

}  // namespace service::emailService
