#include "delivery/middleware/admin.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "model/customer.h"
#include "utils/responseErrors/response_errors.h"

#include <web/ctx.h>

namespace delivery::middleware {

::web::Handler AdminMiddleware() {
  return [](::web::Ctx& c) -> ::web::MaybeError {
    const auto& user = c.Locals<delivery::Locals>().user;
    if (!user || user->Role != model::kRoleAdmin) {
      return reply::CatalogueError(c, utils::responseErrors::ErrAdminRequired);
    }
    return c.Next();
  };
}

}  // namespace delivery::middleware
