#include "delivery/web/error_handler.h"

#include "delivery/reply.h"

namespace delivery::web {

::web::MaybeError customErrorHandler(::web::Ctx& c, const errors::Error& err) { return reply::Unhandled(c, err); }

}  // namespace delivery::web
