#pragma once

#include <web/handler.h>

namespace delivery::middleware {

// Allows every origin, and answers OPTIONS at once (200 "OK") so that pre-flight requests need
// neither credentials nor a route.
::web::Handler CORSMiddleware();

}  // namespace delivery::middleware
