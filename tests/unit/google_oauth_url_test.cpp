// Google sign-in without the network: the authorisation address, the state value, the decoding
// of user-info replies and the cookies' expiry arithmetic.

#include "config/config.h"
#include "delivery/web/api/public/auth_cookies.h"
#include "service/authService/auth.h"
#include "service/authService/google_oauth.h"
#include "view/google_user_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>

namespace {

namespace auth = service::authService;
namespace pub = delivery::web::api::public_;

// The settings are plain members that a test may change at any time: each Oauth() call builds a
// new client from their current values. RedirectURL and Scopes start empty so that the first
// address built shows what is left out and what is filled in.
struct Fixture {
  config::AuthConfig authCfg;
  config::AppConfig app;
  config::EmailConfig email;
  config::GoogleOAuthConfig google{.ClientID = "cid",
                                   .ClientSecret = "secret",
                                   .RedirectURL = "",
                                   .Scopes = {},
                                   .AuthURL = "https://accounts.example/o/oauth2/auth",
                                   .TokenURL = "",
                                   .UserInfoURL = ""};
  // The repository handle is null because the tests call only GetGoogleAuthURL on the client,
  // which they expect to work from the settings alone.
  auth::GoogleOAuth Oauth() const {
    return auth::GoogleOAuth(
        auth::AuthService(db::RepoHandle(nullptr), authCfg, app, service::emailService::EmailService(email)), google);
  }
};

TEST(GoogleAuthURL, ParametersInKeyOrderWithOptionalOnesLeftOut) {
  Fixture f;
  // With no scopes set, the two userinfo scopes stand in. They are joined by a blank, which the
  // query encoding writes as '+', while ':' and '/' become %3A and %2F. The empty redirect address
  // gives no redirect_uri at all rather than an empty one.
  EXPECT_EQ(f.Oauth().GetGoogleAuthURL("s1"),
            "https://accounts.example/o/oauth2/auth?access_type=online&client_id=cid&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile&state=s1");

  f.google.RedirectURL = "https://api.example/cb?x=1";
  f.google.Scopes = {"openid", "email"};
  // This address already has a query, so the parameters must follow with '&' and not a second '?'.
  f.google.AuthURL = "https://proxy.example/auth?tenant=a";
  EXPECT_EQ(f.Oauth().GetGoogleAuthURL("a b"),
            "https://proxy.example/auth?tenant=a&access_type=online&client_id=cid"
            "&redirect_uri=https%3A%2F%2Fapi.example%2Fcb%3Fx%3D1&response_type=code&scope=openid+email&state=a+b");
}

TEST(GoogleOAuthState, ThirtyTwoFreshHexDigits) {
  std::set<std::string> seen;
  // The set drops duplicates, so a single repeated state among the 50 leaves fewer than 50 members
  // and fails the size check below.
  for (int i = 0; i < 50; ++i) {
    const auto state = auth::GenerateOAuthState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(std::regex_match(*state, std::regex("[0-9a-f]{32}"))) << *state;
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(GoogleUserInfo, DecodesTheProfileAndRefusesWrongTypes) {
  // The reply's locale and its null hd have no place in the expected profile, and neither may make
  // the decoding fail.
  const auto full = view::ParseGoogleUserInfo(
      R"({"id":"1","email":"a@b.c","verified_email":true,"name":"N","given_name":"G","family_name":"F",
          "picture":"p","locale":"pl","hd":null})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (view::GoogleUserInfo{.ID = "1",
                                         .Email = "a@b.c",
                                         .VerifiedEmail = true,
                                         .Name = "N",
                                         .GivenName = "G",
                                         .FamilyName = "F",
                                         .Picture = "p"}));
  // An error object and null decode into an empty, unverified profile.
  for (const char* empty : {R"({"error":{"code":401}})", "null", "{}"}) {
    // A successful parse therefore does not prove that a profile came back; a caller has to look
    // at the fields.
    const auto info = view::ParseGoogleUserInfo(empty);
    ASSERT_TRUE(info) << empty;
    EXPECT_EQ(*info, view::GoogleUserInfo{}) << empty;
  }
  // Three kinds of refusal: text that is not complete JSON, JSON that is neither an object nor
  // null, and a known member of the wrong type, such as a number for id or the string "true" for
  // verified_email.
  for (const char* bad : {"", "<html>", "[]", "\"text\"", R"({"id":7})", R"({"verified_email":"true"})", "{\"id\":"}) {
    EXPECT_FALSE(view::ParseGoogleUserInfo(bad)) << bad;
  }
}

TEST(AuthCookieExpiry, AbsurdLifetimesStayInTheClocksRange) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(pub::ExpiresAfter(now, 900), now + std::chrono::seconds(900));
  EXPECT_EQ(pub::ExpiresAfter(now, -60), now - std::chrono::seconds(60));
  // A 64-bit count of nanoseconds spans about 292 years either side of 1970, so adding the largest
  // number of seconds directly would overflow and could land in the past. A bound of 200 years
  // checks the direction and leaves room within such a clock.
  EXPECT_GT(pub::ExpiresAfter(now, std::numeric_limits<std::int64_t>::max()), now + std::chrono::hours(24 * 365 * 200));
  EXPECT_LT(pub::ExpiresAfter(now, std::numeric_limits<std::int64_t>::min()), now - std::chrono::hours(24 * 365 * 200));

  // The same extreme lifetime must also pass through the building of the cookies.
  config::Config cfg;
  cfg.Auth.JWTExpiration = std::numeric_limits<std::int64_t>::max();
  const auto cookies = pub::AuthCookies(cfg, "a", "", now);
  ASSERT_EQ(cookies.size(), 2u);  // no refresh token: no refresh_token cookie
  EXPECT_EQ(cookies[0].name, "access_token");
  EXPECT_EQ(cookies[1].name, "is_authenticated");
}

}  // namespace
