/*
 * Assembles one mail as text: header fields, an empty line, then the encoded HTML body.
 */
#include "service/emailService/message.h"

#include <mime/header.h>
#include <mime/quoted_printable.h>

namespace service::emailService {

std::string WriteMessage(const OutgoingMessage& m, bool utf8Headers) {
  std::string out = mime::MailboxField("From", m.fromName, m.fromEmail, utf8Headers);
  // The recipient, like the date and message ID below, is copied unchanged, so it must arrive
  // without line breaks.
  out += "To: ";
  out += m.to;
  out += "\r\n";
  out += mime::UnstructuredField("Subject", m.subject, utf8Headers);
  out += "Date: ";
  out += m.date;
  out += "\r\nMessage-ID: ";
  out += m.messageID;
  out +=
      "\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n";
  out += mime::EncodeQuotedPrintable(m.html);
  return out;
}

}  // namespace service::emailService
