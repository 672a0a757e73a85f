#pragma once

// The bodies of the three transactional mails, each a complete HTML document composed afresh.

#include <cstdint>
#include <string>
#include <string_view>

namespace service::emailService {

std::string verificationEmailTemplate(std::string_view verificationURL, std::uint64_t langID);
std::string passwordResetEmailTemplate(std::string_view resetURL, std::uint64_t langID);
// Fixed English text; only the document title is translated, always in language 2.
std::string newUserAdminNotificationTemplate(std::string_view userEmail, std::string_view userName,
                                             std::string_view baseURL);
// A notice about the account, `kind` naming its texts (view::EmailAccountNoticeData); `url` empty
// for one without a link.
std::string AccountNoticeEmailTemplate(std::string_view kind, std::string_view url, std::uint64_t langID);

}  // namespace service::emailService
