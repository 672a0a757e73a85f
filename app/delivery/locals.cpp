/*
 * Converts the optional customer locals into one plain struct for handlers.
 */
#include "delivery/locals.h"

#include <web/ctx.h>

#include <stdexcept>

namespace delivery {

SignedInCustomer SignedIn(::web::Ctx& c) {
  const auto& locals = c.Locals<Locals>();
  if (!locals.userID || !locals.user || !locals.sessionID) {
    throw std::logic_error("delivery: no signed-in customer outside the authentication middleware");
  }
  // Session refers into the request's locals, so the result must not outlive them.
  return {.ID = *locals.userID, .Session = *locals.user, .SessionID = *locals.sessionID};
}

}  // namespace delivery
