#pragma once

// Admits a request only with a valid access token of an existing, active customer, taken from
// "Authorization: Bearer <token>" or, when that header is absent, from the access_token cookie.
// The token's sign-in session must still be live; the customer's row and that check come in one
// statement. On admission the locals user, userID and sessionID are set from the customer's
// database row and the token; handlers behind it read them through delivery::SignedIn. The four refusals are fixed
// English texts in {"error": ...}: 401 for a malformed header, a missing token, an invalid or expired token (an ended
// session included) and an unknown customer; 403 for an inactive one. A database failure while the customer is
// looked up is the internal-server-error reply (500), never a refusal.
//
// A bearer "kvt_..." is a read-only access token instead: it admits only GET under
// /api/v1/restricted/repo/ (403 ErrAccessTokenReadOnly elsewhere, after the token is checked) and
// answers 401 "invalid or expired token" when it is malformed, unknown, expired or ended, or its
// customer is deactivated or deleted. Its requests have session id 0.

#include "service/authService/access_tokens.h"
#include "service/authService/auth.h"

#include <web/handler.h>

#include <optional>
#include <string_view>

namespace delivery::middleware {

// Bound to `authService` (a copy; services are immutable and cheap to copy). Awaitable: the token
// is checked and the customer looked up on the request's io thread.
::web::Handler AuthMiddleware(service::authService::AuthService authService);
::web::Handler AuthMiddleware(service::authService::AuthService authService,
                              service::authService::AccessTokenService accessTokens);

// The token of an Authorization header value: exactly "Bearer", one space and the rest, which
// holds no further space (it may be empty). Empty optional for any other form.
std::optional<std::string_view> BearerToken(std::string_view header);

}  // namespace delivery::middleware
