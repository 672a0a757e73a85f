#pragma once

#include <web/handler.h>

namespace delivery::middleware {

// Turns an exception escaping the rest of the chain into the chain's error, so the error handler
// answers it (500 with its text) and the server goes on. A thrown errors::Error is kept as it is.
// Each such failure is one ERROR entry of the process log (method, path, error text).
::web::Handler Recover();

}  // namespace delivery::middleware
