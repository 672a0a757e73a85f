#pragma once

// The cookies of the authentication API. All carry Path "/", no Domain, an Expires date and no
// Max-Age, SameSite=Lax, and Secure exactly when the application environment is "production" (in any case).
//
//   access_token      the access token        HttpOnly   now + AUTH_JWT_EXPIRATION
//   refresh_token     the raw refresh token   HttpOnly   now + AUTH_REFRESH_EXPIRATION
//   is_authenticated  "1", for page scripts   -          now + AUTH_JWT_EXPIRATION
//   oauth_state       the Google sign-in state HttpOnly  now + 10 minutes
//   mfa_token         a second step's token    HttpOnly  now + 5 minutes (Google's sign-in of an
//                                                         account with two-factor sign-in)
//
// A cleared cookie has the same attributes, an empty value and Expires one hour in the past.

#include "config/config.h"

#include <web/cookie.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace delivery::web::api::public_ {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kAccessTokenCookie = "access_token";
inline constexpr std::string_view kRefreshTokenCookie = "refresh_token";
inline constexpr std::string_view kIsAuthenticatedCookie = "is_authenticated";
inline constexpr std::string_view kOAuthStateCookie = "oauth_state";
inline constexpr std::chrono::minutes kOAuthStateLifetime{10};
inline constexpr std::string_view kMfaTokenCookie = "mfa_token";

// "production" in any case.
bool SecureCookies(const config::AppConfig& app);

// access_token, then refresh_token (left out when `rawRefreshToken` is empty), then is_authenticated.
std::vector<::web::Cookie> AuthCookies(const config::Config& cfg, std::string_view accessToken,
                                       std::string_view rawRefreshToken, TimePoint now);
// The same three, cleared.
std::vector<::web::Cookie> ClearedAuthCookies(const config::Config& cfg, TimePoint now);

::web::Cookie OauthStateCookie(const config::AppConfig& app, std::string_view state, TimePoint now);
::web::Cookie ClearedOAuthStateCookie(const config::AppConfig& app, TimePoint now);

::web::Cookie MfaTokenCookie(const config::AppConfig& app, std::string_view token, TimePoint now);
::web::Cookie ClearedMfaTokenCookie(const config::AppConfig& app, TimePoint now);
// now + `seconds`, held at the clock's range instead of overflowing for absurd settings.
TimePoint ExpiresAfter(TimePoint now, std::int64_t seconds);

}  // namespace delivery::web::api::public_
