#pragma once

// What the authentication tests share: configuration records that outlive the services built on
// them, an SMTP stand-in that catches the mails, links read back from those mails, and the
// independent judges (Debian's python3-jwt and python3-bcrypt).

#include "config/config.h"
#include "service/authService/auth.h"
#include "support/smtp_stand_in.h"

#include <sql/pool.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

struct AuthEnv {
  config::AuthConfig auth;
  config::AppConfig app;
  config::EmailConfig email;
  std::unique_ptr<SmtpStandIn> smtp;  // null when mail is off

  // A service on `db` (may be null) and these records; the env must outlive it.
  service::authService::AuthService Service(std::shared_ptr<sql::Pool> db) const;
};

// Secret of 40 bytes, access tokens for 900 s, refresh tokens for 3600 s, base URL
// "https://app.kelvra.test"; with `mail`, a stand-in on loopback receives every message.
std::unique_ptr<AuthEnv> MakeAuthEnv(bool mail = true);

// The token of the first "<page>?token=<64 hex>" link in a mail (page "verify-email" or
// "reset-password"), or nullopt.
std::optional<std::string> LinkToken(std::string_view message, std::string_view page);

// Runs tests/tools/auth_judge.py with Debian's own python3. For "jwt": the judge's JSON output
// when it accepts the token, nullopt when it refuses. For "bcrypt": "match" or nullopt.
// *problem is set when the judge could not run at all.
std::optional<std::string> JudgeJWT(const std::string& token, const std::string& secret, std::string* problem);
std::optional<std::string> JudgeBcrypt(const std::string& hash, const std::string& password, std::string* problem);

}  // namespace testsupport
