#pragma once

// The limits on guessing, shared by every instance through the database:
//   - failed log-ins for one address from one client: AUTH_LOGIN_MAX_FAILURES within
//     AUTH_LOGIN_FAILURE_WINDOW lock the pair for AUTH_LOGIN_LOCKOUT, the right password included;
//   - failed log-ins from one client over any addresses: AUTH_CLIENT_MAX_FAILURES lock the client;
//   - registration, forgot-password, complete-registration and reset-password: AUTH_REQUEST_LIMIT
//     each per client and window.
// A log-in attempt is counted before its password is compared, so that requests sent at once
// cannot all slip past the limit; only a wrong password or unknown address stays counted.
// A refusal names the seconds to wait and costs no password comparison. Every call is a task, to
// be awaited at once.

#include "config/config.h"
#include "repository/guess_counter_repo.h"

#include "db/repo_handle.h"
#include <async/task.h>
#include <errors/error.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace service::authService {

// Why and how long a request is refused.
struct GuessRefusal {
  const errors::Error* Err;  // ErrTooManyLoginAttempts or ErrTooManyRequests
  std::chrono::seconds RetryAfter{1};
};

class GuessLimits {
 public:
  // On `db`; `auth` must outlive the limits (the process-wide configuration does).
  GuessLimits(db::RepoHandle db, const config::AuthConfig& auth) : counters_(std::move(db)), auth_(&auth) {}

  // Before a log-in of `email` (in normal form) from `client`: a refusal for a locked pair or
  // client, or one this attempt locks; otherwise the attempt is counted.
  async::Task<errors::Result<std::optional<GuessRefusal>>> BeginLogin(std::string_view email,
                                                                      std::string_view client) const;
  // After it: unless the credentials were wrong the attempt is taken back, and a success clears
  // the pair's failures. Failures are ignored.
  async::Task<void> EndLogin(std::string_view email, std::string_view client, bool wrongCredentials,
                             bool succeeded) const;
  // One request of `action` ("register", ...) from `client`: a refusal beyond the limit.
  async::Task<errors::Result<std::optional<GuessRefusal>>> CountRequest(std::string_view action,
                                                                        std::string_view client) const;

 private:
  // At most once a minute per process: expired counters go, a batch at a time, by their index.
  async::Task<void> PruneNow() const;

  repository::GuessCounterRepo counters_;
  const config::AuthConfig* auth_;
};

}  // namespace service::authService
