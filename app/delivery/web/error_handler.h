#pragma once

#include <web/handler.h>

namespace delivery::web {

// The application-wide error handler: the web layer's own errors keep their status (405, 413,
// ...), anything else is 500; the body is {"error": text}.
::web::MaybeError customErrorHandler(::web::Ctx& c, const errors::Error& err);

}  // namespace delivery::web
