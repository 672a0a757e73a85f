/*
 * Builds the authentication cookies as plain values; attaching them to a reply is left to the
 * caller. Every cookie passes through one builder, so a cleared cookie has the same name, path and
 * missing domain as the one it replaces, and a browser needs that match to overwrite it. The
 * current time comes in as a parameter, so the cookies made by one call count from the same
 * instant.
 */
#include "delivery/web/api/public/auth_cookies.h"

#include "service/authService/auth.h"

#include <string>

namespace delivery::web::api::public_ {

namespace {

// A browser whose clock runs up to an hour slow still sees this expiry as past and drops the
// cookie.
constexpr std::chrono::hours kClearedAge{1};

::web::Cookie Cookie(const config::AppConfig& app, std::string_view name, std::string_view value, bool httpOnly,
                     TimePoint expires) {
  return ::web::Cookie{
      .name = std::string(name),
      .value = std::string(value),
      .path = "/",
      .domain = {},
      .expires = expires,
      .maxAge = std::nullopt,
      .secure = SecureCookies(app),
      .httpOnly = httpOnly,
      .sameSite = ::web::SameSite::kLax,
  };
}

}  // namespace

bool SecureCookies(const config::AppConfig& app) { return config::IsProduction(app); }

// Compares `seconds` with the room left before the clock's limit instead of adding first, since
// signed overflow is undefined. With now at 1000 s and `seconds` at the largest 64-bit value, the
// room is maxSeconds - 1000, so the result is held at maxSeconds.
TimePoint ExpiresAfter(TimePoint now, std::int64_t seconds) {
  using std::chrono::duration_cast;
  using Seconds = std::chrono::duration<std::int64_t>;
  const auto sinceEpoch = duration_cast<Seconds>(now.time_since_epoch()).count();
  // The second taken off leaves space for the fraction that the cast drops: 10.9 s counts as 10
  // here, yet the sum below still adds to 10.9.
  const auto maxSeconds = duration_cast<Seconds>(TimePoint::max().time_since_epoch()).count() - 1;
  const auto minSeconds = duration_cast<Seconds>(TimePoint::min().time_since_epoch()).count() + 1;
  if (seconds > 0 && seconds > maxSeconds - sinceEpoch) return TimePoint(Seconds(maxSeconds));
  if (seconds < 0 && seconds < minSeconds - sinceEpoch) return TimePoint(Seconds(minSeconds));
  return now + Seconds(seconds);
}

std::vector<::web::Cookie> AuthCookies(const config::Config& cfg, std::string_view accessToken,
                                       std::string_view rawRefreshToken, TimePoint now) {
  std::vector<::web::Cookie> out;
  out.push_back(Cookie(cfg.App, kAccessTokenCookie, accessToken, true, ExpiresAfter(now, cfg.Auth.JWTExpiration)));
  // Without a new refresh token no such cookie is sent, so one the browser already holds stays as
  // it is.
  if (!rawRefreshToken.empty()) {
    out.push_back(
        Cookie(cfg.App, kRefreshTokenCookie, rawRefreshToken, true, ExpiresAfter(now, cfg.Auth.RefreshExpiration)));
  }
  // Readable by scripts because it carries a flag and no credential; it shares the access token's
  // lifetime, so both lapse together.
  out.push_back(Cookie(cfg.App, kIsAuthenticatedCookie, "1", false, ExpiresAfter(now, cfg.Auth.JWTExpiration)));
  return out;
}

std::vector<::web::Cookie> ClearedAuthCookies(const config::Config& cfg, TimePoint now) {
  const TimePoint past = now - kClearedAge;
  return {Cookie(cfg.App, kAccessTokenCookie, "", true, past), Cookie(cfg.App, kRefreshTokenCookie, "", true, past),
          Cookie(cfg.App, kIsAuthenticatedCookie, "", false, past)};
}

::web::Cookie OauthStateCookie(const config::AppConfig& app, std::string_view state, TimePoint now) {
  return Cookie(app, kOAuthStateCookie, state, true, now + kOAuthStateLifetime);
}

::web::Cookie ClearedOAuthStateCookie(const config::AppConfig& app, TimePoint now) {
  return Cookie(app, kOAuthStateCookie, "", true, now - kClearedAge);
}

::web::Cookie MfaTokenCookie(const config::AppConfig& app, std::string_view token, TimePoint now) {
  return Cookie(app, kMfaTokenCookie, token, true, now + service::authService::AuthService::kSecondStepLifetime);
}

::web::Cookie ClearedMfaTokenCookie(const config::AppConfig& app, TimePoint now) {
  return Cookie(app, kMfaTokenCookie, "", true, now - kClearedAge);
}

}  // namespace delivery::web::api::public_
