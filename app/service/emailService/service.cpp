#include "service/emailService/service.h"

#include "service/emailService/templates.h"
#include "service/langsService/service.h"
#include "utils/i18n/i18n.h"

#include <smtp/smtp.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

namespace service::emailService {

namespace {

constexpr std::string_view kDefaultLang = "en";
constexpr std::uint64_t kFallbackLangID = 1;
// Used when the configured limit is missing or not positive: a stalled server must never hold a
// request for good.
constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);

std::string_view orDefault(std::string_view lang) { return lang.empty() ? kDefaultLang : lang; }

}  // namespace

std::uint64_t getLangID(std::string_view isoCode) {
  auto lang = langsService::LangSrv.GetLanguageByISOCode(orDefault(isoCode));
  if (!lang || lang->ID == 0) return kFallbackLangID;
  return lang->ID;
}

errors::Result<void> EmailService::SendEmail(std::string_view to, std::string_view subject,
                                             std::string_view body) const {
  const auto& cfg = *config;
  if (!cfg.Enabled) return errors::Fail(ErrEmailDisabled);

  const std::string from = fmt::format("{} <{}>", cfg.FromName, cfg.FromEmail);
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"From", from},
      {"To", to},
      {"Subject", subject},
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/html; charset=utf-8"},
  };
  std::string message;
  for (const auto& [name, value] : headers) {
    // The recipient is also the envelope address, which the SMTP client refuses with its own error.
    if (name != "To" && value.find_first_of("\r\n") != std::string_view::npos) {
      return errors::Fail(errors::Wrapf(ErrHeaderLineBreak, fmt::format("failed to send email: {}", name)));
    }
    message += fmt::format("{}: {}\r\n", name, value);
  }
  message += "\r\n";
  message += body;

  smtp::Server server{cfg.SMTPHost, cfg.SMTPPort,
                      cfg.SMTPTimeout > std::chrono::nanoseconds::zero() ? cfg.SMTPTimeout : kDefaultTimeout};
  smtp::PlainAuth auth{"", cfg.SMTPUser, cfg.SMTPPassword, cfg.SMTPHost};
  auto sent = smtp::SendMail(server, auth, cfg.FromEmail, to, message);
  if (!sent) return errors::Fail(errors::Wrapf(sent.error(), "failed to send email"));
  return {};
}

errors::Result<void> EmailService::SendVerificationEmail(std::string_view to, std::string_view token,
                                                         std::string_view baseURL, std::string_view lang) const {
  const auto code = orDefault(lang);
  const auto link = fmt::format("{}/{}/verify-email?token={}", baseURL, code, token);
  const auto langID = getLangID(code);
  const auto subject = utils::i18n::T___(langID, "email.email_verification_subject");
  const auto body = verificationEmailTemplate(link, langID);
  return SendEmail(to, subject, body);
}

errors::Result<void> EmailService::SendPasswordResetEmail(std::string_view to, std::string_view token,
                                                          std::string_view baseURL, std::string_view lang) const {
  const auto code = orDefault(lang);
  const auto link = fmt::format("{}/{}/reset-password?token={}", baseURL, code, token);
  const auto langID = getLangID(code);
  const auto subject = utils::i18n::T___(langID, "email.email_password_reset_subject");
  const auto body = passwordResetEmailTemplate(link, langID);
  return SendEmail(to, subject, body);
}

errors::Result<void> EmailService::SendNewUserAdminNotification(std::string_view userEmail, std::string_view userName,
                                                                std::string_view baseURL) const {
  if (config->AdminEmail.empty()) return {};
  const auto body = newUserAdminNotificationTemplate(userEmail, userName, baseURL);
  return SendEmail(config->AdminEmail, kAdminNotificationSubject, body);
}

EmailService NewEmailService() { return EmailService(::config::Get().Email); }

}  // namespace service::emailService
