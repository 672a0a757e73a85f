/*
 * Sets the headers before going on, so later handlers already find them in place; it must run
 * ahead of authentication for OPTIONS to be answered without credentials.
 */
#include "delivery/middleware/cors.h"

#include <web/ctx.h>

namespace delivery::middleware {

::web::Handler CORSMiddleware() {
  return [](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    c.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (c.Method() == "OPTIONS") co_return c.SendStatus(200);
    co_return co_await c.Next();
  };
}

}  // namespace delivery::middleware
