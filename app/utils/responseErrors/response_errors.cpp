/*
 * Maps an error to the translation key and HTTP status a client gets. One fixed table pairs the
 * address of each catalogue error with its key and status, and FindEntry searches it for both
 * getters. Since they share that search, the key and the status of an error come from the same
 * row. Errors without a row, and absent ones, fall back to the internal server error values.
 */
#include "utils/responseErrors/response_errors.h"

#include <array>

namespace utils::responseErrors {

namespace {

// The table is built on the first call and then lives as long as the process, so spans and row
// pointers handed out stay valid. It holds addresses, not copies, of the error values. The array
// size has to equal the number of rows: with too few rows the last entries would have a null err,
// which FindEntry dereferences.
const std::array<CatalogueEntry, 39>& Table() {
  static const std::array<CatalogueEntry, 39> kTable{{
      {&ErrInvalidBody, "error.err_invalid_body", 400},
      {&ErrInvalidCredentials, "error.err_invalid_credentials", 401},
      {&ErrNotAuthenticated, "error.err_not_authenticated", 401},
      {&ErrUserNotFound, "error.err_user_not_found", 400},
      {&ErrUserInactive, "error.err_user_inactive", 400},
      {&ErrEmailNotVerified, "error.err_email_not_verified", 400},
      {&ErrEmailExists, "error.err_email_exists", 409},
      {&ErrInvalidToken, "error.err_invalid_token", 401},
      {&ErrTokenExpired, "error.err_token_expired", 401},
      {&ErrFirstLastNameRequired, "error.err_first_last_name_required", 400},
      {&ErrEmailRequired, "error.err_email_required", 400},
      {&ErrEmailPasswordRequired, "error.err_email_password_required", 400},
      {&ErrTokenRequired, "error.err_token_required", 400},
      {&ErrRefreshTokenRequired, "error.err_refresh_token_required", 400},
      {&ErrInvalidResetToken, "error.err_invalid_reset_token", 400},
      {&ErrResetTokenExpired, "error.err_reset_token_expired", 400},
      {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match", 400},
      {&ErrInvalidPassword, "error.err_invalid_password", 400},
      {&ErrTokenPasswordRequired, "error.err_token_password_required", 400},
      {&ErrInvalidVerificationToken, "error.err_invalid_verification_token", 400},
      {&ErrVerificationTokenExpired, "error.err_verification_token_expired", 400},
      {&ErrBadRepoIDAttribute, "error.err_bad_repo_id_attribute", 400},
      {&ErrBadYearAttribute, "error.err_bad_year_attribute", 400},
      {&ErrBadQuarterAttribute, "error.err_bad_quarter_attribute", 400},
      {&ErrBadPaging, "error.err_bad_paging", 400},
      {&ErrInvalidRepoID, "error.err_invalid_repo_id", 400},
      {&ErrNameTooLong, "error.err_name_too_long", 400},
      {&ErrEmailTooLong, "error.err_email_too_long", 400},
      {&ErrLangTooLong, "error.err_lang_too_long", 400},
      {&ErrSessionNotFound, "error.err_session_not_found", 404},
      {&ErrTooManyLoginAttempts, "error.err_too_many_login_attempts", 429},
      {&ErrTooManyRequests, "error.err_too_many_requests", 429},
      {&ErrAdminRequired, "error.err_admin_required", 403},
      {&ErrBadCustomerID, "error.err_bad_customer_id", 400},
      {&ErrCustomerNotFound, "error.err_customer_not_found", 404},
      {&ErrRepositoryNotFound, "error.err_repository_not_found", 404},
      {&ErrBadSearchQuery, "error.err_bad_search_query", 400},
      {&ErrBadRole, "error.err_bad_role", 400},
      {&ErrCannotChangeOwnAccount, "error.err_cannot_change_own_account", 409},
  }};
  return kTable;
}

}  // namespace

std::span<const CatalogueEntry> Catalogue() { return Table(); }

// Scans in table order and stops at the first match, so for an error that wraps several catalogue
// values the earlier row wins. The cost is one errors::Is call per row passed.
const CatalogueEntry* FindEntry(const errors::Error& err) {
  for (const CatalogueEntry& entry : Table()) {
    if (errors::Is(err, *entry.err)) return &entry;
  }
  return nullptr;
}

std::string_view GetErrorKey(const errors::Error& err) {
  const CatalogueEntry* entry = FindEntry(err);
  return entry != nullptr ? entry->key : kInternalServerErrorKey;
}

// An absent error counts as an internal one here, not as success, so callers should ask only once
// they know a request failed.
std::string_view GetErrorKey(const std::optional<errors::Error>& err) {
  return err ? GetErrorKey(*err) : kInternalServerErrorKey;
}

// An error wrapping ErrEmailExists gives 409, for example, and one that matches no row gives 500.
int GetErrorStatus(const errors::Error& err) {
  const CatalogueEntry* entry = FindEntry(err);
  return entry != nullptr ? entry->status : kInternalServerErrorStatus;
}

int GetErrorStatus(const std::optional<errors::Error>& err) {
  return err ? GetErrorStatus(*err) : kInternalServerErrorStatus;
}

}  // namespace utils::responseErrors
