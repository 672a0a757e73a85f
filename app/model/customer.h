#pragma once

// The account records: the customer row, the stored refresh token, the session view of a
// customer, and the request and reply bodies of the authentication API. Plain data with a few
// small methods; the queries live with the authentication service.

#include <errors/error.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model {

using TimePoint = std::chrono::system_clock::time_point;

// The customer's role: one of the Role* values.
using CustomerRole = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAdmin = "admin";

// How the account signs in: one of the Provider* values.
using AuthProvider = std::string;
inline constexpr std::string_view kProviderLocal = "local";
inline constexpr std::string_view kProviderGoogle = "google";

// What the API shows of a customer; built from the database row at every request.
struct UserSession {
  std::uint64_t UserID = 0;
  std::string Email;
  std::string Username;  // never filled: always empty
  CustomerRole Role;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
  // The customer's own zone for reports (empty: the server's default); not part of its JSON.
  std::string TimeZone;

  bool operator==(const UserSession&) const = default;
};

// One row of kelvra_customers. A soft-deleted customer has DeletedAt set and is found by no
// lookup. Pending verification and reset tokens are kept as their SHA-256 digests.
struct Customer {
  std::uint64_t ID = 0;
  std::string Email;
  std::string Password;  // bcrypt hash; empty for an account created by Google sign-in
  std::string FirstName;
  std::string LastName;
  CustomerRole Role;
  AuthProvider Provider;
  std::string ProviderID;
  std::string AvatarURL;
  bool IsActive = false;
  bool EmailVerified = false;
  std::string EmailVerificationToken;
  std::optional<TimePoint> EmailVerificationExpires;
  std::string PasswordResetToken;
  std::optional<TimePoint> PasswordResetExpires;
  std::optional<TimePoint> LastPasswordResetRequest;
  std::optional<TimePoint> LastLoginAt;
  std::string Lang;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeletedAt;
  // An IANA zone name; empty when the customer chose none.
  std::string TimeZone;
  // A change of address waiting for its confirmation link: the new address and the link's digest.
  std::string PendingEmail;
  std::string EmailChangeToken;
  std::optional<TimePoint> EmailChangeExpires;

  static constexpr std::string_view TableName() { return "kelvra_customers"; }

  // Role is exactly "admin" (case-sensitive).
  bool IsAdmin() const;
  bool CanManageUsers() const;
  // "First Last" when either part is set (a missing part leaves its space), else the e-mail.
  std::string FullName() const;
  UserSession ToSession() const;

  bool operator==(const Customer&) const = default;
};

// One row of kelvra_refresh_tokens; only the digest of the raw token is stored.
struct RefreshToken {
  std::uint64_t ID = 0;
  std::uint64_t CustomerID = 0;
  std::string TokenHash;  // lowercase hex SHA-256 of the raw token
  TimePoint ExpiresAt{};
  TimePoint CreatedAt{};
  // The sign-in session; 0 for a token issued before sessions existed.
  std::uint64_t SessionID = 0;
  // Set once the token was exchanged for a new one; kept to recognise a replay.
  std::optional<TimePoint> RotatedAt;
  // Rotated because another token of the session was exchanged, not by its own use: still
  // exchanged once like a live token (two tabs that refreshed at once each hold one).
  bool Superseded = false;

  static constexpr std::string_view TableName() { return "kelvra_refresh_tokens"; }

  bool operator==(const RefreshToken&) const = default;
};

// ---- Request bodies: read from JSON or form fields of the same names --------------------------

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct RegisterRequest {
  std::string ErrorMsg;  // accepted and ignored
  std::string Email;
  std::string Password;
  std::string ConfirmPassword;
  std::string FirstName;
  std::string LastName;
  std::string Lang;  // ISO code of the account's language and of its verification mail
};

struct CompleteRegistrationRequest {
  std::string Token;
};

struct ResetPasswordRequest {
  std::string Token;
  std::string Password;  // the new password
};

// Maps a bound body (web::BindBody) to the record. Absent members and JSON null leave a field
// empty; a member of another type than string, or a body that is not an object, is an error.
errors::Result<LoginRequest> ParseLoginRequest(const nlohmann::json& body);
errors::Result<RegisterRequest> ParseRegisterRequest(const nlohmann::json& body);
errors::Result<CompleteRegistrationRequest> ParseCompleteRegistrationRequest(const nlohmann::json& body);
errors::Result<ResetPasswordRequest> ParseResetPasswordRequest(const nlohmann::json& body);

// The body of every sign-in. The raw refresh token is never part of it (it travels in a cookie).
struct AuthResponse {
  std::string AccessToken;
  std::string TokenType = "Bearer";
  std::int64_t ExpiresIn = 0;  // seconds, as configured
  UserSession User;

  bool operator==(const AuthResponse&) const = default;
};

// ---- JSON -------------------------------------------------------------------------------------

// Members in declaration order; secrets and internal state never appear; provider_id and
// avatar_url are left out when empty, last_login_at when absent.
void to_json(nlohmann::ordered_json& j, const Customer& c);
void to_json(nlohmann::json& j, const Customer& c);
// user_id, email, username (always present), role, first_name, last_name, lang.
void to_json(nlohmann::ordered_json& j, const UserSession& s);
void to_json(nlohmann::json& j, const UserSession& s);
// access_token, token_type, expires_in, user.
void to_json(nlohmann::ordered_json& j, const AuthResponse& r);
void to_json(nlohmann::json& j, const AuthResponse& r);

}  // namespace model
