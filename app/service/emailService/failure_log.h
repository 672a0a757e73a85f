#pragma once

// The process log's entry for a mail that did not go out. The operator learns which mail and why;
// the recipient shows only as its domain, and a server that echoes the address or the token in its
// reply does not get them into the log.

#include <errors/error.h>

#include <string_view>

namespace service::emailService {

// One ERROR entry `entry` ("email not sent", "email delayed") with the message, the recipient's
// domain and the error with `to` and `token` masked.
void LogMailFailure(std::string_view entry, std::string_view message, std::string_view to, std::string_view token,
                    const errors::Error& err);

}  // namespace service::emailService
