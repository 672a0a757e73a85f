#pragma once

// The mail sender: the three transactional mails, each one HTML message to one recipient, or
// refused when mail is switched off. Bound to an outbox, a mail is queued there (the request
// answers before any SMTP exchange) and the outbox's sender (outbox_sender.h) sends it; otherwise
// it is sent at once over SMTP (on an io thread the task waits for the server without holding the
// thread). No state beyond the read-only configuration. A mail that does not go out (or is not
// queued) is logged as one ERROR entry of the process log (which mail, the recipient's domain, the
// reason), since the callers ignore the result.

#include "config/config.h"
#include "db/repo_handle.h"
#include "service/emailService/outbox_seal.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace service::emailService {

inline const errors::Error ErrEmailDisabled = errors::Error::New("email service is disabled");
// A header value (subject, sender name) with a line break would end the header early and let the
// rest pose as further header lines; such a message is not sent.
inline const errors::Error ErrHeaderLineBreak = errors::Error::New("header value contains CR or LF");

inline constexpr std::string_view kAdminNotificationSubject = "New User Registration - Repository Assignment Required";

// The language a mail is composed in: the language with this ISO code ("en" when empty), or
// language 1 when there is none or the lookup fails.
async::Task<std::uint64_t> getLangID(std::string_view isoCode);

class EmailService {
 public:
  // `config` must outlive the service (the process-wide configuration does).
  explicit EmailService(const ::config::EmailConfig& config) : config(&config) {}
  // The three mails below go to the outbox on `outbox`'s database instead, sealed under `key`; a
  // mail that cannot be sealed or queued fails with that error as "failed to queue email: %w".
  EmailService(const ::config::EmailConfig& config, db::RepoHandle outbox, const OutboxKey& key)
      : config(&config), outbox_(std::move(outbox)), key_(key) {}

  // One HTML message with From, To, Subject, Date, Message-ID and the MIME fields, the body in
  // quoted-printable. ErrEmailDisabled when sending is off (no connection is made); any SMTP
  // failure, and a header value with CR or LF (ErrHeaderLineBreak), as "failed to send email: %w".
  // Logs nothing: the three mails below do.
  async::Task<errors::Result<void>> SendEmail(std::string_view to, std::string_view subject,
                                              std::string_view body) const;

  // Link "<baseURL>/<lang>/verify-email?token=<token>", joined as given; `lang` "en" when empty.
  async::Task<errors::Result<void>> SendVerificationEmail(std::string_view to, std::string_view token,
                                                          std::string_view baseURL, std::string_view lang) const;
  // Link "<baseURL>/<lang>/reset-password?token=<token>", joined as given; `lang` "en" when empty.
  async::Task<errors::Result<void>> SendPasswordResetEmail(std::string_view to, std::string_view token,
                                                           std::string_view baseURL, std::string_view lang) const;
  // To the account's address, after its password was changed; no link.
  async::Task<errors::Result<void>> SendPasswordChangedEmail(std::string_view to, std::string_view lang) const;
  // To the new address: link "<baseURL>/<lang>/confirm-email?token=<token>", joined as given.
  async::Task<errors::Result<void>> SendEmailChangeEmail(std::string_view to, std::string_view token,
                                                         std::string_view baseURL, std::string_view lang) const;
  // To the old address, that a change was asked for; no link.
  async::Task<errors::Result<void>> SendEmailChangeNotice(std::string_view to, std::string_view lang) const;
  // To AdminEmail; success without composing anything when AdminEmail is empty.
  async::Task<errors::Result<void>> SendNewUserAdminNotification(std::string_view userEmail, std::string_view userName,
                                                                 std::string_view baseURL) const;

 private:
  // Sends the composed mail at once, or queues it when bound to an outbox; `message` names it in
  // the metrics and the log.
  async::Task<errors::Result<void>> Deliver(std::string_view message, std::string_view to, std::string_view subject,
                                            std::string_view body, std::string_view token) const;

  const ::config::EmailConfig* config;
  std::optional<db::RepoHandle> outbox_;
  OutboxKey key_{};
};

// A service bound to the e-mail section of the process configuration and to the outbox on the
// process's database, sealed under the process's key.
EmailService NewEmailService();

}  // namespace service::emailService
