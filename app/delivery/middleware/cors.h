#pragma once

#include <web/handler.h>

#include <string_view>

namespace delivery::middleware {

// Allows every origin, and answers OPTIONS at once (200 "OK") so that pre-flight requests need
// neither credentials nor a route.
::web::AsyncHandler CORSMiddleware();

// Whether CORSMiddleware answers a request of this method itself, without calling the rest of
// the chain.
bool AnsweredByCORS(std::string_view method);

}  // namespace delivery::middleware
