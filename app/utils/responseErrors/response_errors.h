#pragma once

// The error catalogue: the expected failures of services and handlers, each a process-wide value
// with its own text, the translation key of the client-facing message and the HTTP status. An
// error matches an entry when it is that value or wraps it at any depth; anything else is 500
// with "error.err_internal_server_error". The reply itself is written in delivery (reply.h).

#include <errors/error.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace utils::responseErrors {

inline const errors::Error ErrInvalidBody = errors::Error::New("invalid request body");
inline const errors::Error ErrInvalidCredentials = errors::Error::New("invalid email or password");
inline const errors::Error ErrNotAuthenticated = errors::Error::New("not authenticated");
inline const errors::Error ErrUserNotFound = errors::Error::New("user not found");
inline const errors::Error ErrUserInactive = errors::Error::New("user account is inactive");
inline const errors::Error ErrEmailNotVerified = errors::Error::New("email not verified");
inline const errors::Error ErrEmailExists = errors::Error::New("email already exists");
inline const errors::Error ErrInvalidToken = errors::Error::New("invalid token");
inline const errors::Error ErrTokenExpired = errors::Error::New("token has expired");
inline const errors::Error ErrFirstLastNameRequired = errors::Error::New("first and last name is required");
inline const errors::Error ErrEmailRequired = errors::Error::New("email is required");
inline const errors::Error ErrEmailPasswordRequired = errors::Error::New("email and password are required");
inline const errors::Error ErrTokenRequired = errors::Error::New("token is required");
inline const errors::Error ErrRefreshTokenRequired = errors::Error::New("refresh token is required");
inline const errors::Error ErrInvalidResetToken = errors::Error::New("invalid reset token");
inline const errors::Error ErrResetTokenExpired = errors::Error::New("reset token has expired");
inline const errors::Error ErrPasswordsDoNotMatch = errors::Error::New("passwords do not match");
inline const errors::Error ErrInvalidPassword = errors::Error::New(
    "password must be at least 10 characters long and contain at least one lowercase letter, "
    "one uppercase letter, and one digit");
inline const errors::Error ErrTokenPasswordRequired = errors::Error::New("token and password are required");
inline const errors::Error ErrInvalidVerificationToken = errors::Error::New("invalid verification token");
inline const errors::Error ErrVerificationTokenExpired = errors::Error::New("verification token has expired");
inline const errors::Error ErrBadRepoIDAttribute = errors::Error::New("invalid repo id attribute");
inline const errors::Error ErrBadYearAttribute = errors::Error::New("invalid year attribute");
inline const errors::Error ErrBadQuarterAttribute = errors::Error::New("invalid quarter attribute");
inline const errors::Error ErrBadPaging = errors::Error::New("invalid paging");
inline const errors::Error ErrInvalidRepoID = errors::Error::New("repo not accessible");
// Request fields longer than the columns that keep them.
inline const errors::Error ErrNameTooLong =
    errors::Error::New("first and last name must be at most 100 characters each");
inline const errors::Error ErrEmailTooLong = errors::Error::New("email must be at most 255 characters");
inline const errors::Error ErrLangTooLong = errors::Error::New("language code must be at most 10 characters");
// Sign-in sessions and the limits on guessing.
inline const errors::Error ErrSessionNotFound = errors::Error::New("session not found");
inline const errors::Error ErrTooManyLoginAttempts = errors::Error::New("too many failed log-ins, try again later");
inline const errors::Error ErrTooManyRequests = errors::Error::New("too many requests, try again later");
// The administration API.
inline const errors::Error ErrAdminRequired = errors::Error::New("administrator role required");
inline const errors::Error ErrBadCustomerID = errors::Error::New("invalid customer id");
inline const errors::Error ErrCustomerNotFound = errors::Error::New("customer not found");
inline const errors::Error ErrRepositoryNotFound = errors::Error::New("repository not found");
inline const errors::Error ErrBadSearchQuery = errors::Error::New("invalid search query");
inline const errors::Error ErrBadRole = errors::Error::New("invalid role");
inline const errors::Error ErrCannotChangeOwnAccount =
    errors::Error::New("administrators cannot deactivate or demote themselves");

inline constexpr std::string_view kInternalServerErrorKey = "error.err_internal_server_error";
inline constexpr int kInternalServerErrorStatus = 500;

// One row of the catalogue.
struct CatalogueEntry {
  const errors::Error* err;
  std::string_view key;
  int status;
};

// Every row, in catalogue order.
std::span<const CatalogueEntry> Catalogue();

// The row that `err` matches (itself or through wrapping); nullptr for any other error.
const CatalogueEntry* FindEntry(const errors::Error& err);

// The translation key of `err`'s row, or "error.err_internal_server_error".
std::string_view GetErrorKey(const errors::Error& err);
std::string_view GetErrorKey(const std::optional<errors::Error>& err);

// The HTTP status of `err`'s row; 500 for any other error and for an absent one.
int GetErrorStatus(const errors::Error& err);
int GetErrorStatus(const std::optional<errors::Error>& err);

}  // namespace utils::responseErrors
