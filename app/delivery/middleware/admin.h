#pragma once

// Admits only administrators: after the authentication middleware, which loads the customer's
// row at every request, a customer whose stored role is not "admin" gets 403 with the translated
// message of ErrAdminRequired.

#include <web/handler.h>

namespace delivery::middleware {

::web::Handler AdminMiddleware();

}  // namespace delivery::middleware
