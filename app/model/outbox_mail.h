#pragma once

// A mail waiting in the outbox (kelvra_mail_outbox) until the SMTP server takes it.

#include "model/customer.h"

#include <cstdint>
#include <string>

namespace model {

struct OutboxMail {
  std::uint64_t ID = 0;
  std::string Message;    // which mail: "verification", "password_reset", "new_user_notice"
  std::string Recipient;
  std::string Subject;
  std::string Body;       // the HTML body and the link's token, sealed (emailService/outbox_seal.h)
  std::string RequestID;  // the request that queued the mail, named by the log of its failure
  std::uint32_t Attempts = 0;  // deliveries tried and failed for a temporary reason
  TimePoint CreatedAt{};
};

}  // namespace model
