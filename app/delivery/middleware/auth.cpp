/*
 * Authenticates a request and passes the customer on through the request locals. AuthMiddleware
 * takes the token from the header or the cookie; a bearer with the access-token prefix goes to
 * AdmitAccessToken, while any other token is validated into claims that are then looked up as a
 * customer. Both paths fill the same three locals before calling Next, which is what SignedIn
 * relies on in later handlers.
 */
#include "delivery/middleware/auth.h"

#include "delivery/locals.h"
#include "delivery/reply.h"
#include "utils/responseErrors/response_errors.h"

#include <web/ctx.h>

#include <string>
#include <utility>

namespace delivery::middleware {

// With two spaces after the scheme the remainder starts with a space, so the value is refused,
// while "Bearer " alone gives an empty token rather than no token. The scheme is matched
// case-sensitively. The result is a view into `header`.
std::optional<std::string_view> BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return std::nullopt;
  const std::string_view token = header.substr(kScheme.size());
  // Split at every single space, the result must be two parts.
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

namespace {

// The closing slash keeps sibling paths that merely start with the same word from matching.
constexpr std::string_view kReadOnlyPrefix = "/api/v1/restricted/repo/";

// An access token's request: the token first, so that a wrong one answers 401 on every route.
async::Task<::web::MaybeError> AdmitAccessToken(::web::Ctx& c, const service::authService::AccessTokenService& tokens,
                                                std::string_view token) {
  const auto customer = co_await tokens.Authenticate(token);
  if (!customer) {
    if (errors::Is(customer.error(), utils::responseErrors::ErrInvalidToken)) {
      co_return reply::Error(c, 401, "invalid or expired token");
    }
    co_return reply::InternalError(c);
  }
  // Method and path are tested before the locals are filled, so a refused request leaves no
  // customer in them.
  if (c.Method() != "GET" || !c.Path().starts_with(kReadOnlyPrefix)) {
    co_return reply::CatalogueError(c, utils::responseErrors::ErrAccessTokenReadOnly);
  }
  auto& locals = c.Locals<delivery::Locals>();
  locals.user = customer->ToSession();
  locals.userID = customer->ID;
  // Zero rather than unset, because SignedIn throws when sessionID is absent.
  locals.sessionID = 0;
  co_return co_await c.Next();
}

}  // namespace

::web::Handler AuthMiddleware(service::authService::AuthService authService) {
  return AuthMiddleware(std::move(authService), service::authService::AccessTokenService());
}

::web::Handler AuthMiddleware(service::authService::AuthService authService,
                              service::authService::AccessTokenService accessTokens) {
  return [auth = std::move(authService),
          tokens = std::move(accessTokens)](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    std::string token;
    // A non-empty header decides alone: if it is malformed the request is refused, even when a
    // valid cookie came with it.
    if (const std::string_view header = c.Header("Authorization"); !header.empty()) {
      const auto bearer = BearerToken(header);
      if (!bearer) co_return reply::Error(c, 401, "invalid authorization header format");
      if (bearer->starts_with(service::authService::kAccessTokenPrefix)) {
        co_return co_await AdmitAccessToken(c, tokens, *bearer);
      }
      token = *bearer;
    } else {
      token = c.Cookie("access_token");
      if (token.empty()) co_return reply::Error(c, 401, "authorization token required");
    }

    const auto claims = auth.ValidateToken(token);
    if (!claims) co_return reply::Error(c, 401, "invalid or expired token");
    const auto customer = co_await auth.Authenticate(*claims);
    if (!customer) {
      if (errors::Is(customer.error(), utils::responseErrors::ErrInvalidToken)) {
        co_return reply::Error(c, 401, "invalid or expired token");
      }
      if (errors::Is(customer.error(), utils::responseErrors::ErrUserNotFound)) {
        co_return reply::Error(c, 401, "user not found");
      }
      // The database failed, not the token: a client must not take an outage for a sign-out.
      co_return reply::InternalError(c);
    }
    if (!customer->IsActive) co_return reply::Error(c, 403, "user account is inactive");

    auto& locals = c.Locals<delivery::Locals>();
    locals.user = customer->ToSession();
    locals.userID = customer->ID;
    locals.sessionID = claims->SessionID;
    co_return co_await c.Next();
  };
}

}  // namespace delivery::middleware
