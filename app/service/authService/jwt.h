#pragma once

// Access tokens: signed JSON Web Tokens (JWS compact form) with the customer's identity.
// Issued with HS256; accepted with any HMAC-SHA2 method under the same secret, and nothing else.

#include "config/config.h"
#include "model/customer.h"

#include <errors/error.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::authService {

using TimePoint = std::chrono::system_clock::time_point;

// The registered claims; each one is written only when set.
struct RegisteredClaims {
  std::string Issuer;                  // iss
  std::string Subject;                 // sub
  std::vector<std::string> Audience;   // aud
  std::optional<TimePoint> ExpiresAt;  // exp
  std::optional<TimePoint> NotBefore;  // nbf
  std::optional<TimePoint> IssuedAt;   // iat
  std::string ID;                      // jti

  bool operator==(const RegisteredClaims&) const = default;
};

// The payload of an access token. The six own members are always written, also when empty.
struct JWTClaims {
  std::uint64_t UserID = 0;  // user_id
  std::string Email;         // email
  std::string Username;      // username: the e-mail as well
  model::CustomerRole Role;  // customer_role
  std::string FirstName;     // first_name
  std::string LastName;      // last_name
  std::uint64_t SessionID = 0;  // sid: the sign-in session, written only when set
  RegisteredClaims Registered;

  const std::optional<TimePoint>& GetExpirationTime() const { return Registered.ExpiresAt; }
  const std::optional<TimePoint>& GetIssuedAt() const { return Registered.IssuedAt; }
  const std::optional<TimePoint>& GetNotBefore() const { return Registered.NotBefore; }
  const std::string& GetIssuer() const { return Registered.Issuer; }
  const std::string& GetSubject() const { return Registered.Subject; }
  const std::vector<std::string>& GetAudience() const { return Registered.Audience; }

  bool operator==(const JWTClaims&) const = default;
};

// Refused: no secret configured. Nothing is signed and nothing is accepted without one.
inline const errors::Error ErrNoJWTSecret = errors::Error::New("AUTH_JWT_SECRET is not set");

// The payload in member order: user_id, email, username, customer_role, first_name, last_name,
// sid when set, then iss, sub, aud, exp, nbf, iat, jti as far as set (times as whole seconds since the epoch).
nlohmann::ordered_json ClaimsJson(const JWTClaims& claims);

// The compact token: header {"alg":"HS256","typ":"JWT"}, the payload above, HMAC-SHA256 keyed
// with `secret`. ErrNoJWTSecret when the secret is empty.
errors::Result<std::string> SignToken(const JWTClaims& claims, std::string_view secret);

// Verifies and decodes a token as of `now`: the header's alg must be HS256, HS384 or HS512, the
// signature must verify under `secret`, a numeric exp must be there and not lie before `now`, nbf (if
// present) not after it, with no leeway. Returns ErrTokenExpired for an expired token with a good
// signature and ErrInvalidToken for every other failure, an empty secret included.
errors::Result<JWTClaims> ParseToken(std::string_view token, std::string_view secret, TimePoint now);

// Start-up check of the configured secret: an ERROR entry when it is empty (no sign-in can
// succeed and no token is accepted), a WARN entry when it is shorter than 32 bytes. Never logs
// the secret. Returns false when the secret is empty.
bool CheckJWTSecret(const config::AuthConfig& auth);

}  // namespace service::authService
