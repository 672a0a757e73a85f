#pragma once

// What the customer's own account routes (account, account_totp) share: reading a body of string
// members, and the reply of a failure.

#include "service/authService/guess_limits.h"

#include <errors/error.h>
#include <web/ctx.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace delivery::web::api::restricted {

// The body's string members, when every member is one of `known` and a string; an empty body
// is an empty object.
std::optional<std::map<std::string, std::string>> StringMembers(const ::web::Ctx& c,
                                                                std::initializer_list<std::string_view> known);
// The member's value, empty when absent.
std::string Member(const std::map<std::string, std::string>& members, const std::string& key);

// A failure's reply: 429 with the wait when the guessing limit refused, the catalogue's otherwise
// (an unexpected one logged under `what`, since the reply tells nothing).
::web::MaybeError Failure(::web::Ctx& c, std::string_view what, const errors::Error& err,
                          const std::optional<service::authService::GuessRefusal>& refusal);

}  // namespace delivery::web::api::restricted
