/*
 * Composes the transactional mails and either sends them over SMTP at once or queues them sealed
 * in the outbox. The methods for the single kinds of mail choose subject and body and pass them to
 * Deliver, which takes the direct route when outbox_ is unset and the queue otherwise. SendEmail
 * is the SMTP exchange itself, shared by the direct route and OutboxSender. It neither counts nor
 * logs, because only its callers know whether a failure is final or will be retried.
 */
#include "service/emailService/service.h"

#include "repository/mail_outbox_repo.h"
#include "service/emailService/failure_log.h"
#include "service/emailService/message.h"
#include "service/emailService/templates.h"
#include "service/langsService/service.h"
#include "utils/i18n/i18n.h"
#include "utils/telemetry/telemetry.h"

#include <async/ambient.h>
#include <async/run_sync.h>
#include <mime/date.h>
#include <mime/message_id.h>
#include <smtp/smtp.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace service::emailService {

namespace {

constexpr std::string_view kDefaultLang = "en";
constexpr std::uint64_t kFallbackLangID = 1;
// Used when the configured limit is missing or not positive: a stalled server must never hold a
// request for good.
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);

// Applied before the link is built as well as before the lookup, so an empty language never leaves
// an empty path segment.
std::string_view OrDefault(std::string_view lang) { return lang.empty() ? kDefaultLang : lang; }

// Counts the mail as sent or failed (nothing when mail is off) and logs a failure.
void Settle(std::string_view message, std::string_view to, std::string_view token, const errors::Result<void>& sent) {
  if (sent) {
    utils::telemetry::CountMail(message, true);
  } else if (!errors::Is(sent.error(), ErrEmailDisabled)) {
    utils::telemetry::CountMail(message, false);
    LogMailFailure("email not sent", message, to, token, sent.error());
  }
}

}  // namespace

async::Task<std::uint64_t> getLangID(std::string_view isoCode) {
  auto lang = co_await langsService::LangSrv.GetLanguageByISOCode(std::string(OrDefault(isoCode)));
  // A failed lookup and a language without an ID both end in the fallback, so an unknown language
  // does not keep a mail from going out.
  if (!lang || lang->ID == 0) co_return kFallbackLangID;
  co_return lang->ID;
}

// The parameters are views that stay in use across the network exchange, so the caller must keep
// the texts alive until the task has finished.
async::Task<errors::Result<void>> EmailService::SendEmail(std::string_view to, std::string_view subject,
                                                          std::string_view body) const {
  const auto& cfg = *config;
  if (!cfg.Enabled) co_return errors::Fail(ErrEmailDisabled);

  // A line break would end the header early and let the rest pose as further header lines. The
  // recipient is also the envelope address, which the SMTP client refuses with its own error.
  const std::pair<std::string_view, std::string_view> checked[] = {
      {"From", cfg.FromName}, {"From", cfg.FromEmail}, {"Subject", subject}};
  for (const auto& [name, value] : checked) {
    // A subject such as "Hi\nBcc: x" is refused here before any connection is made. OutboxSender
    // looks for ErrHeaderLineBreak to give a mail up at once, so the cause has to remain
    // recognisable under the added text.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      co_return errors::Fail(errors::Wrapf(ErrHeaderLineBreak, fmt::format("failed to send email: {}", name)));
    }
  }
  // Message ID and date are made for each attempt and are not stored with a queued mail, so a
  // retry carries new ones.
  auto messageID = mime::NewMessageID(cfg.FromEmail);
  if (!messageID) co_return errors::Fail(errors::Wrapf(messageID.error(), "failed to send email"));
  const std::string date = mime::FormatDate(std::time(nullptr));
  // OutgoingMessage holds only views; `date` and `messageID` are named locals so that they live
  // until the exchange is over.
  const OutgoingMessage message{cfg.FromName, cfg.FromEmail, to, subject, date, *messageID, body};

  smtp::Server server{cfg.SMTPHost, cfg.SMTPPort,
                      cfg.SMTPTimeout > std::chrono::nanoseconds::zero() ? cfg.SMTPTimeout : kDefaultTimeout};
  smtp::PlainAuth auth{"", cfg.SMTPUser, cfg.SMTPPassword, cfg.SMTPHost};
  // The text is composed only once the server's features are known, since they decide how the
  // header fields are encoded. Capturing by reference works because SendMail is awaited below,
  // while this frame still exists.
  const smtp::Composer compose = [&](const smtp::Features& features) {
    return WriteMessage(message, features.smtpUTF8);
  };
  auto sent = co_await smtp::SendMail(server, auth, cfg.FromEmail, to, compose);
  // Wrapped rather than replaced: OutboxSender tests the cause to tell a refusal for good from a
  // failure worth retrying.
  if (!sent) co_return errors::Fail(errors::Wrapf(sent.error(), "failed to send email"));
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> EmailService::SendVerificationEmail(std::string_view to, std::string_view token,
                                                                      std::string_view baseURL,
                                                                      std::string_view lang) const {
  const auto code = OrDefault(lang);
  // An empty language gives "/en/verify-email?token=..." after the base URL, which should come
  // without a trailing slash. The token is inserted unescaped, so it must consist of characters
  // that may stand in a query.
  const auto link = fmt::format("{}/{}/verify-email?token={}", baseURL, code, token);
  const auto langID = co_await getLangID(code);
  const auto subject = utils::i18n::TForLang(langID, "email.email_verification_subject");
  const auto body = verificationEmailTemplate(link, langID);
  // The token is passed on its own although the body already holds it in the link: Deliver needs
  // it to mask the log and to seal it next to the body.
  co_return co_await Deliver("verification", to, subject, body, token);
}

async::Task<errors::Result<void>> EmailService::SendPasswordResetEmail(std::string_view to, std::string_view token,
                                                                       std::string_view baseURL,
                                                                       std::string_view lang) const {
  const auto code = OrDefault(lang);
  const auto link = fmt::format("{}/{}/reset-password?token={}", baseURL, code, token);
  // Only the texts fall back when the language is unknown; the link keeps the code it was given.
  const auto langID = co_await getLangID(code);
  const auto subject = utils::i18n::TForLang(langID, "email.email_password_reset_subject");
  const auto body = passwordResetEmailTemplate(link, langID);
  co_return co_await Deliver("password_reset", to, subject, body, token);
}

async::Task<errors::Result<void>> EmailService::SendPasswordChangedEmail(std::string_view to,
                                                                         std::string_view lang) const {
  const auto langID = co_await getLangID(OrDefault(lang));
  const auto subject = utils::i18n::TForLang(langID, "email.email_password_changed_subject");
  const auto body = AccountNoticeEmailTemplate("password_changed", {}, langID);
  // This notice carries no link, so the token is empty and there is nothing of that kind to mask.
  co_return co_await Deliver("password_changed", to, subject, body, {});
}

async::Task<errors::Result<void>> EmailService::SendEmailChangeEmail(std::string_view to, std::string_view token,
                                                                     std::string_view baseURL,
                                                                     std::string_view lang) const {
  const auto code = OrDefault(lang);
  const auto link = fmt::format("{}/{}/confirm-email?token={}", baseURL, code, token);
  const auto langID = co_await getLangID(code);
  const auto subject = utils::i18n::TForLang(langID, "email.email_change_subject");
  // "change" selects the template, while "email_change" below names the mail in counters, logs and
  // the outbox row; the two are independent.
  const auto body = AccountNoticeEmailTemplate("change", link, langID);
  co_return co_await Deliver("email_change", to, subject, body, token);
}

async::Task<errors::Result<void>> EmailService::SendEmailChangeNotice(std::string_view to,
                                                                      std::string_view lang) const {
  const auto langID = co_await getLangID(OrDefault(lang));
  const auto subject = utils::i18n::TForLang(langID, "email.email_change_notice_subject");
  // Same template function as for the mail with the confirmation link, but with an empty link.
  const auto body = AccountNoticeEmailTemplate("change_notice", {}, langID);
  co_return co_await Deliver("email_change_notice", to, subject, body, {});
}

async::Task<errors::Result<void>> EmailService::SendNewUserAdminNotification(std::string_view userEmail,
                                                                             std::string_view userName,
                                                                             std::string_view baseURL) const {
  // Having no admin address is a valid setting and counts as success; nothing is sent, counted or
  // logged.
  if (config->AdminEmail.empty()) co_return errors::Result<void>{};
  const auto body = newUserAdminNotificationTemplate(userEmail, userName, baseURL);
  co_return co_await Deliver("new_user_notice", config->AdminEmail, kAdminNotificationSubject, body, {});
}

// Success depends on the route: sent directly, the SMTP exchange went through; with an outbox, the
// mail is only stored. Later failures of a queued mail reach the log and the counters through
// OutboxSender, not this caller.
async::Task<errors::Result<void>> EmailService::Deliver(std::string_view message, std::string_view to,
                                                        std::string_view subject, std::string_view body,
                                                        std::string_view token) const {
  if (!outbox_) {
    auto sent = co_await SendEmail(to, subject, body);
    Settle(message, to, token, sent);
    co_return sent;
  }
  // Tested before anything is stored, since OutboxSender does not start its thread while mail is
  // off and the row would just wait.
  if (!config->Enabled) co_return errors::Fail(ErrEmailDisabled);
  model::OutboxMail mail;
  // These three fields must be final before SealMail runs: it binds the body to them, and a later
  // change would keep OpenMail from opening it.
  mail.Message = message;
  mail.Recipient = to;
  mail.Subject = subject;
  // OutboxSender makes this ID ambient again while sending, which ties its log entries to the
  // request that queued the mail.
  mail.RequestID = async::Ambient();
  // Collects a failure of sealing or of storing, so that both are counted, logged and returned in
  // one place.
  std::optional<errors::Error> failure;
  if (auto sealed = SealMail(key_, mail, body, token); !sealed) {
    failure = sealed.error();
  } else {
    mail.Body = std::move(*sealed);
    auto queued = co_await repository::MailOutboxRepo(*outbox_).Add(mail, std::chrono::system_clock::now());
    if (!queued) failure = queued.error();
  }
  if (failure) {
    const auto err = errors::Wrapf(*failure, "failed to queue email");
    utils::telemetry::CountMail(message, false);
    LogMailFailure("email not sent", message, to, token, err);
    co_return errors::Fail(err);
  }
  // A queued mail is not counted as sent here; OutboxSender does that after the exchange, and
  // counting twice would distort the figures.
  co_return errors::Result<void>{};
}

// The configuration must be in place by the first call, because ProcessOutboxKey fixes the key
// then for the rest of the process.
EmailService NewEmailService() { return EmailService(::config::Get().Email, db::RepoHandle{}, ProcessOutboxKey()); }

}  // namespace service::emailService
