#pragma once

// The audit trail of authentication and administration (kelvra_auth_events): one row per event,
// with the customer when known, the administrator who acted for an administrator's change, the
// client and the time. It never holds a token, a password or a digest of either. The server
// creates the table itself and adds what an older version's table lacks.

#include "db/repo_handle.h"
#include "model/audit_event.h"
#include "model/customer.h"
#include "utils/pagination/pagination.h"

#include <async/task.h>
#include <errors/error.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace repository {

// The kinds of event, as stored.
namespace authEvent {
inline constexpr std::string_view kSignInSucceeded = "sign_in_succeeded";
inline constexpr std::string_view kSignInFailed = "sign_in_failed";
inline constexpr std::string_view kSignInLocked = "sign_in_locked";
inline constexpr std::string_view kRefreshReuseDetected = "refresh_reuse_detected";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kResetRequested = "password_reset_requested";
inline constexpr std::string_view kResetCompleted = "password_reset_completed";
inline constexpr std::string_view kGoogleLinked = "google_linked";
// An administrator's changes to a customer; the customer is the one changed.
inline constexpr std::string_view kCustomerActivated = "customer_activated";
inline constexpr std::string_view kCustomerDeactivated = "customer_deactivated";
inline constexpr std::string_view kCustomerRoleChanged = "customer_role_changed";
inline constexpr std::string_view kRepositoryGranted = "repository_granted";
inline constexpr std::string_view kRepositoryRevoked = "repository_revoked";
// The customer's own changes to the account.
inline constexpr std::string_view kProfileChanged = "profile_changed";
inline constexpr std::string_view kPasswordChanged = "password_changed";
inline constexpr std::string_view kEmailChangeRequested = "email_change_requested";
inline constexpr std::string_view kEmailChanged = "email_changed";
inline constexpr std::string_view kAccountDeleted = "account_deleted";
// The customer's read-only access tokens; the detail names the token ("token=12").
inline constexpr std::string_view kAccessTokenCreated = "access_token_created";
inline constexpr std::string_view kAccessTokenEnded = "access_token_ended";
inline constexpr std::string_view kTotpEnabled = "totp_enabled";
inline constexpr std::string_view kTotpDisabled = "totp_disabled";
inline constexpr std::string_view kRecoveryCodesRenewed = "recovery_codes_renewed";
inline constexpr std::string_view kRecoveryCodeUsed = "recovery_code_used";
// A right password (or Google) of an account with two-factor sign-in: the second step was handed out.
inline constexpr std::string_view kSecondStepRequired = "second_step_required";
}  // namespace authEvent

struct AuthEvent {
  std::string_view Event;       // one of authEvent
  std::uint64_t CustomerID = 0;  // 0: not known
  std::uint64_t ActorID = 0;     // the administrator who made the change; 0: none
  std::string_view Detail;      // a short qualifier ("password", "logout", "role=admin", "repo=9001", ...)
  std::string_view IP;
  std::string_view UserAgent;   // as sent; stored as sessions store it (StoredUserAgent)
};

class AuthEventRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit AuthEventRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}

  async::Task<errors::Result<void>> Migrate() const;
  // Appends `e` at the current time.
  async::Task<errors::Result<void>> Record(const AuthEvent& e) const;
  // One page of the events about `customerID`, newest first.
  async::Task<errors::Result<utils::pagination::Found<model::AuditEvent>>> SelectForCustomer(
      std::uint64_t customerID, const utils::pagination::Paging& p) const;

 private:
  db::RepoHandle db_;
};

}  // namespace repository
