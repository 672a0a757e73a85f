#pragma once

#include "model/customer.h"
#include "model/language.h"

#include <cstdint>
#include <optional>

namespace web {
class Ctx;
}

namespace delivery {

// The typed per-request data that middlewares hand to handlers (web::Ctx::Locals<Locals>()).
struct Locals {
  // The request's language, chosen by the language middleware; absent when none was found.
  std::optional<std::uint64_t> langID;
  // The same language in full, set together with langID.
  std::optional<model::Language> lang;
  // The signed-in customer's id, set by the authentication middleware on the guarded routes;
  // handlers read the three through SignedIn.
  std::optional<std::uint64_t> userID;
  // The signed-in customer's session, built from the database row at this request; set together
  // with userID.
  std::optional<model::UserSession> user;
  // The sign-in session of the request's access token; set together with userID.
  std::optional<std::uint64_t> sessionID;
};

// The signed-in customer of a request, as the authentication middleware admitted it.
struct SignedInCustomer {
  std::uint64_t ID;
  const model::UserSession& Session;
  std::uint64_t SessionID;
};

// The signed-in customer of a request behind the authentication middleware. A route elsewhere
// that asks is a programming error: it throws std::logic_error, which the request answers as an
// unexpected failure (500).
SignedInCustomer SignedIn(::web::Ctx& c);

}  // namespace delivery
