#pragma once

// Google sign-in over the OAuth 2.0 authorisation-code flow: the authorisation address, the code
// exchange at the token endpoint (client credentials in the request body), the profile from the
// user-info endpoint, and finding, linking or creating the customer it belongs to. Knows nothing
// of HTTP requests made to this server; immutable after construction.

#include "config/config.h"
#include "model/customer.h"
#include "service/authService/auth.h"
#include "view/google_user_info.h"

#include <async/task.h>
#include <errors/error.h>
#include <httpclient/client.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace service::authService {

// Used when no scope is configured.
inline constexpr std::string_view kGoogleEmailScope = "https://www.googleapis.com/auth/userinfo.email";
inline constexpr std::string_view kGoogleProfileScope = "https://www.googleapis.com/auth/userinfo.profile";

// The budget of each call to Google, connecting included, so that a silent endpoint holds a
// call's thread for 10 s at most; replies larger than 1 MiB are refused.
inline constexpr httpclient::Options kGoogleHttpOptions{
    .timeout = std::chrono::seconds(10), .connectTimeout = std::chrono::seconds(10), .maxBody = 1 << 20};

// Callbacks that talk to Google at once, each on a thread kept for these calls (never a worker
// that bcrypt needs); one more is refused with ErrGoogleBusy rather than queued behind them.
inline constexpr unsigned kMaxGoogleCalls = 32;

inline const errors::Error ErrGoogleBusy = errors::Error::New("too many Google sign-ins in progress");

namespace detail {
struct GoogleCalls;
}

// The value of the oauth_state cookie: 16 random bytes as 32 lowercase hex characters.
errors::Result<std::string> GenerateOAuthState();

class GoogleOAuth {
 public:
  // `google` must outlive the object (the process-wide configuration does).
  // Copies share the threads for calls to Google and their limit of `maxCalls`.
  GoogleOAuth(AuthService auth, const config::GoogleOAuthConfig& google,
              httpclient::Client client = httpclient::Client(kGoogleHttpOptions), unsigned maxCalls = kMaxGoogleCalls);

  // AuthURL, then the parameters in key order, each URL-encoded: access_type=online, client_id,
  // redirect_uri (when configured), response_type=code, scope (space-separated, when there is
  // one), state.
  std::string GetGoogleAuthURL(std::string_view state) const;
  // A client id is configured; without one Google refuses every sign-in.
  bool Configured() const { return !google_->ClientID.empty(); }

  // Code exchange, profile (both blocking calls, run on the threads kept for Google while the
  // callback holds one of the `maxCalls` places), then the customer is found, linked or created
  // and signed in.
  // ErrGoogleBusy when every place is taken, "failed to exchange code: %w", "failed to fetch user
  // info: %w", ErrEmailNotVerified, or the error of findOrCreateGoogleUser.
  async::Task<errors::Result<SignInResult>> HandleGoogleCallback(std::string_view code,
                                                                 const ClientInfo& client = {}) const;

  // By Google id (only the avatar is refreshed), else by the exact e-mail in normal form (the
  // account is linked to this Google id; is_active is never changed), else a new customer. An
  // inactive customer is refused with ErrUserInactive, however found. The administrator is told
  // about every account that becomes verified here. "failed to create user: %w" when the insert
  // fails.
  async::Task<errors::Result<model::Customer>> findOrCreateGoogleUser(const view::GoogleUserInfo& info,
                                                                      const ClientInfo& client = {}) const;

  // GET of the user-info endpoint with `client` (which carries the bearer token); the whole body
  // is decoded whatever the status.
  errors::Result<view::GoogleUserInfo> fetchGoogleUserInfo(const httpclient::Client& client) const;

  // The access token for an authorisation code; a non-2xx reply or one without access_token is
  // an error.
  errors::Result<std::string> ExchangeCode(std::string_view code) const;

  // The configured scopes, or the two defaults.
  std::vector<std::string> Scopes() const;

  const AuthService& Auth() const { return auth_; }

 private:
  AuthService auth_;
  const config::GoogleOAuthConfig* google_;
  httpclient::Client client_;
  std::shared_ptr<detail::GoogleCalls> calls_;
};

// On `auth` and the process-wide Google settings.
GoogleOAuth NewGoogleOAuth(AuthService auth);

}  // namespace service::authService
