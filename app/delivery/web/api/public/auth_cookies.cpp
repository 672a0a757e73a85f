#include "delivery/web/api/public/auth_cookies.h"

#include <string>

namespace delivery::web::api::public_ {

namespace {

constexpr std::chrono::hours kClearedAge{1};

::web::Cookie cookie(const config::AppConfig& app, std::string_view name, std::string_view value, bool httpOnly,
                     TimePoint expires) {
  return ::web::Cookie{
      .name = std::string(name),
      .value = std::string(value),
      .path = "/",
      .domain = {},
      .expires = expires,
      .max_age = std::nullopt,
      .secure = secureCookies(app),
      .http_only = httpOnly,
      .same_site = ::web::SameSite::kLax,
  };
}

}  // namespace

bool secureCookies(const config::AppConfig& app) { return app.Environment == "production"; }

TimePoint expiresAfter(TimePoint now, std::int64_t seconds) {
  using std::chrono::duration_cast;
  using Seconds = std::chrono::duration<std::int64_t>;
  const auto sinceEpoch = duration_cast<Seconds>(now.time_since_epoch()).count();
  const auto maxSeconds = duration_cast<Seconds>(TimePoint::max().time_since_epoch()).count() - 1;
  const auto minSeconds = duration_cast<Seconds>(TimePoint::min().time_since_epoch()).count() + 1;
  if (seconds > 0 && seconds > maxSeconds - sinceEpoch) return TimePoint(Seconds(maxSeconds));
  if (seconds < 0 && seconds < minSeconds - sinceEpoch) return TimePoint(Seconds(minSeconds));
  return now + Seconds(seconds);
}

std::vector<::web::Cookie> authCookies(const config::Config& cfg, std::string_view accessToken,
                                       std::string_view rawRefreshToken, TimePoint now) {
  std::vector<::web::Cookie> out;
  out.push_back(cookie(cfg.App, kAccessTokenCookie, accessToken, true, expiresAfter(now, cfg.Auth.JWTExpiration)));
  if (!rawRefreshToken.empty()) {
    out.push_back(
        cookie(cfg.App, kRefreshTokenCookie, rawRefreshToken, true, expiresAfter(now, cfg.Auth.RefreshExpiration)));
  }
  out.push_back(cookie(cfg.App, kIsAuthenticatedCookie, "1", false, expiresAfter(now, cfg.Auth.JWTExpiration)));
  return out;
}

std::vector<::web::Cookie> clearedAuthCookies(const config::Config& cfg, TimePoint now) {
  const TimePoint past = now - kClearedAge;
  return {cookie(cfg.App, kAccessTokenCookie, "", true, past), cookie(cfg.App, kRefreshTokenCookie, "", true, past),
          cookie(cfg.App, kIsAuthenticatedCookie, "", false, past)};
}

::web::Cookie oauthStateCookie(const config::AppConfig& app, std::string_view state, TimePoint now) {
  return cookie(app, kOAuthStateCookie, state, true, now + kOAuthStateLifetime);
}

::web::Cookie clearedOAuthStateCookie(const config::AppConfig& app, TimePoint now) {
  return cookie(app, kOAuthStateCookie, "", true, now - kClearedAge);
}

}  // namespace delivery::web::api::public_
