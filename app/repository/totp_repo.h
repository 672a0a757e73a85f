#pragma once

// Two-factor sign-in's tables: a customer's sealed TOTP secret (kelvra_totp), its recovery codes as
// keyed digests (kelvra_totp_recovery_codes) and the log-ins waiting for their second step
// (kelvra_mfa_challenges). Every "once" is one conditional statement, so that racing requests
// cannot both use a code, a step or a challenge. Inside a transaction every statement runs on its
// queryer. Every call is a task, awaited at once.

#include "db/repo_handle.h"
#include "model/totp.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace repository {

class TotpRepo {
 public:
  // On `db`; the default handle is the process-wide database.
  explicit TotpRepo(db::RepoHandle db = {}) : db_(std::move(db)) {}
  // Inside a transaction: every statement runs on `tx`, which must outlive the repository.
  explicit TotpRepo(sql::AsyncQueryer& tx) : tx_(&tx) {}

  async::Task<errors::Result<void>> Migrate() const;

  // The customer's row; absent for none.
  async::Task<errors::Result<std::optional<model::TotpRecord>>> Find(std::uint64_t customerID) const;
  // Stores a new unconfirmed secret, replacing an unconfirmed one; false when an enabled one is there.
  async::Task<errors::Result<bool>> SaveSetup(std::uint64_t customerID, const std::string& sealedSecret,
                                              model::TimePoint now) const;
  // Enables the secret that was set up as `sealedSecret`, with `step` used; false when it was
  // replaced or enabled meanwhile.
  async::Task<errors::Result<bool>> Enable(std::uint64_t customerID, const std::string& sealedSecret,
                                           std::uint64_t step, model::TimePoint now) const;
  // Marks `step` used when it is later than the last one used; false otherwise (a replay).
  async::Task<errors::Result<bool>> UseStep(std::uint64_t customerID, std::uint64_t step) const;
  // Deletes the secret and the recovery codes.
  async::Task<errors::Result<void>> Delete(std::uint64_t customerID) const;

  // Replaces every recovery code of the customer with `digests`.
  async::Task<errors::Result<void>> ReplaceRecoveryCodes(std::uint64_t customerID,
                                                         const std::vector<std::string>& digests) const;
  // Uses the unused code of `digest`; false when there is none.
  async::Task<errors::Result<bool>> UseRecoveryCode(std::uint64_t customerID, const std::string& digest,
                                                    model::TimePoint now) const;
  async::Task<errors::Result<std::int64_t>> UnusedRecoveryCodes(std::uint64_t customerID) const;

  async::Task<errors::Result<void>> SaveChallenge(const std::string& digest, std::uint64_t customerID,
                                                  model::TimePoint expiresAt) const;
  // Counts one attempt at the challenge of `digest` while it lasts and has had fewer than
  // `maxAttempts`; its customer, or absent when it is unknown, expired or used up. Counted before the
  // code is checked, so that attempts sent at once cannot pass the limit together.
  async::Task<errors::Result<std::optional<std::uint64_t>>> TakeAttempt(const std::string& digest, model::TimePoint now,
                                                                        std::int64_t maxAttempts) const;
  // Ends the challenge; false when it had ended already (another request used it).
  async::Task<errors::Result<bool>> EndChallenge(const std::string& digest) const;

 private:
  errors::Result<sql::AsyncQueryer*> Db() const;

  db::RepoHandle db_;
  sql::AsyncQueryer* tx_ = nullptr;
};

}  // namespace repository
