#include "delivery/web/error_handler.h"

#include <web/ctx.h>

namespace delivery::web {

::web::MaybeError customErrorHandler(::web::Ctx& c, const errors::Error& err) {
  const int status = err.HttpStatus() != 0 ? err.HttpStatus() : 500;
  c.Status(status);
  return c.JSON(nlohmann::json{{"error", err.Text()}});
}

}  // namespace delivery::web
