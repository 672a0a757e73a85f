/*
 * Builds the HTML bodies of the account mails. Each function copies its string views into a
 * view::EmailLayout that pairs a language id with the texts of one mail, moves the layout into the
 * matching wrapper component and renders that to a string. Nothing is shared between calls, and
 * links and addresses go to the wrapper as given, without a check here.
 */
#include "service/emailService/templates.h"

#include "templ/emails/email_account_notice.h"
#include "templ/emails/email_admin_notification.h"
#include "templ/emails/email_password_reset.h"
#include "templ/emails/email_verification.h"
#include "view/email.h"

#include <html/html.h>

namespace service::emailService {

namespace {

// The notice's title is looked up in this language whatever the administrator reads.
constexpr std::uint64_t kAdminNotificationLangID = 2;

}  // namespace

std::string verificationEmailTemplate(std::string_view verificationURL, std::uint64_t langID) {
  view::EmailLayout<view::EmailVerificationData> data{langID, {std::string(verificationURL)}};
  return html::Render(templ::emails::EmailVerificationWrapper(std::move(data)));
}

std::string passwordResetEmailTemplate(std::string_view resetURL, std::uint64_t langID) {
  view::EmailLayout<view::EmailPasswordResetData> data{langID, {std::string(resetURL)}};
  return html::Render(templ::emails::EmailPasswordResetWrapper(std::move(data)));
}

std::string newUserAdminNotificationTemplate(std::string_view userEmail, std::string_view userName,
                                             std::string_view baseURL) {
  // The data takes the name first and the address second, the reverse of this function's
  // parameters; both are strings, so a swap would compile unnoticed.
  view::EmailLayout<view::EmailAdminNotificationData> data{
      kAdminNotificationLangID, {std::string(userName), std::string(userEmail), std::string(baseURL)}};
  return html::Render(templ::emails::EmailAdminNotificationWrapper(std::move(data)));
}

// `kind` and `url` go on unchecked, so an empty `url` reaches the wrapper as an empty string.
std::string AccountNoticeEmailTemplate(std::string_view kind, std::string_view url, std::uint64_t langID) {
  view::EmailLayout<view::EmailAccountNoticeData> data{langID, {std::string(kind), std::string(url)}};
  return html::Render(templ::emails::EmailAccountNoticeWrapper(std::move(data)));
}

}  // namespace service::emailService
