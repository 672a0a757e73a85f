#include "delivery/middleware/admin.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "model/customer.h"
#include "utils/responseErrors/response_errors.h"

#include <web/ctx.h>

namespace delivery::middleware {

::web::Handler AdminMiddleware() {
  // Awaitable though it reads no database, so that an awaitable chain stays one coroutine.
  return [](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    if (SignedIn(c).Session.Role != model::kRoleAdmin) {
      co_return reply::CatalogueError(c, utils::responseErrors::ErrAdminRequired);
    }
    co_return co_await c.Next();
  };
}

}  // namespace delivery::middleware
