#pragma once

#include "model/customer.h"
#include "model/language.h"

#include <cstdint>
#include <optional>

namespace delivery {

// The typed per-request data that middlewares hand to handlers (web::Ctx::Locals<Locals>()).
struct Locals {
  // The request's language, chosen by the language middleware; absent when none was found.
  std::optional<std::uint64_t> langID;
  // The same language in full, set together with langID.
  std::optional<model::Language> lang;
  // The signed-in customer's id, set by the authentication middleware on the guarded routes.
  std::optional<std::uint64_t> userID;
  // The signed-in customer's session, built from the database row at this request; set together
  // with userID.
  std::optional<model::UserSession> user;
  // The sign-in session of the request's access token; set together with userID.
  std::optional<std::uint64_t> sessionID;
};

}  // namespace delivery
