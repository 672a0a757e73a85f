#include "delivery/middleware/cors.h"

#include <web/ctx.h>

namespace delivery::middleware {

bool AnsweredByCORS(std::string_view method) { return method == "OPTIONS"; }

::web::Handler CORSMiddleware() {
  return [](::web::Ctx& c) -> ::web::MaybeError {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    c.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (AnsweredByCORS(c.Method())) return c.SendStatus(200);
    return c.Next();
  };
}

}  // namespace delivery::middleware
