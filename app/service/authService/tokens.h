#pragma once

// Random one-time tokens and their stored form. Raw tokens are handed out once (a cookie, an
// e-mailed link); the database keeps only their digests.

#include <errors/error.h>

#include <string>
#include <string_view>

namespace service::authService {

// 32 bytes from the system's cryptographic random source, as 64 lowercase hex characters. A failing
// random source is returned as an error, never papered over.
errors::Result<std::string> RandomToken();

// A new e-mail verification or password-reset token (the same form as RandomToken).
errors::Result<std::string> generateVerificationToken();

// The lowercase hex SHA-256 digest (64 characters) of the token's exact characters.
std::string hashToken(std::string_view raw);

}  // namespace service::authService
