#pragma once

// The data of the transactional e-mails, as handed to their templates.

#include <cstdint>
#include <string>

namespace view {

// One message: the language its texts are taken from and the message's own record.
template <class T>
struct EmailLayout {
  std::uint64_t LangID = 0;
  T Data;
};

struct EmailVerificationData {
  std::string VerificationURL;
};

struct EmailPasswordResetData {
  std::string ResetURL;
};

struct EmailAdminNotificationData {
  std::string UserName;
  std::string UserEmail;
  std::string BaseURL;  // the application base URL
};

// A message about a change to the account, named by the prefix of its texts' keys
// ("email.email_<Kind>_title", "_message1", "_note"); with a button when URL is set.
struct EmailAccountNoticeData {
  std::string Kind;
  std::string URL;
};

}  // namespace view
