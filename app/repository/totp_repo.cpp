/*
 * Runs the SQL behind two-factor sign-in: one secret per customer, its recovery codes, and the
 * challenges of log-ins that wait for a second step. A secret is stored by SaveSetup, takes effect
 * through Enable and is then guarded by UseStep; a challenge goes from SaveChallenge through
 * TakeAttempt to EndChallenge. The conditions stand in the WHERE clauses, and the methods read the
 * outcome from the number of affected rows, so a refusal is false or an absent value, while an
 * error means the database failed. Methods that send several statements are all-or-nothing only
 * inside a caller's transaction.
 */
#include "repository/totp_repo.h"

#include "repository/stored_time.h"

#include <sql/rows.h>

namespace repository {

namespace {

// The primary key allows one secret per customer, which is what SaveSetup's ON DUPLICATE KEY
// relies on. A NULL `enabled_at` marks a secret that is set up but not confirmed, and a NULL
// `last_step` one with no step used. The binary collation makes Enable's comparison of secrets
// sensitive to case.
constexpr const char* kCreateTotp =
    "CREATE TABLE IF NOT EXISTS `kelvra_totp` ("
    "`customer_id` BIGINT UNSIGNED NOT NULL, "
    "`secret` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`enabled_at` DATETIME(3) NULL, "
    "`last_step` BIGINT UNSIGNED NULL, "
    "`created_at` DATETIME(3) NOT NULL, "
    "PRIMARY KEY (`customer_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
// The key is the pair, so the same digest twice for one customer is refused as a duplicate. A used
// code keeps its row, with `used_at` set.
constexpr const char* kCreateCodes =
    "CREATE TABLE IF NOT EXISTS `kelvra_totp_recovery_codes` ("
    "`customer_id` BIGINT UNSIGNED NOT NULL, "
    "`code_hash` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`used_at` DATETIME(3) NULL, "
    "PRIMARY KEY (`customer_id`, `code_hash`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
// The index on the expiry serves kPruneChallenges, which both selects and orders by it.
constexpr const char* kCreateChallenges =
    "CREATE TABLE IF NOT EXISTS `kelvra_mfa_challenges` ("
    "`token_hash` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`customer_id` BIGINT UNSIGNED NOT NULL, "
    "`failures` INT NOT NULL DEFAULT 0, "
    "`expires_at` DATETIME(3) NOT NULL, "
    "PRIMARY KEY (`token_hash`), "
    "KEY `idx_kelvra_mfa_challenges_expires_at` (`expires_at`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

constexpr const char* kFind =
    "SELECT customer_id, secret, enabled_at, last_step FROM kelvra_totp WHERE customer_id = ?";
// An enabled secret is kept: IF leaves the row as it was, and the statement then changes nothing.
constexpr const char* kSaveSetup =
    "INSERT INTO kelvra_totp (customer_id, secret, enabled_at, last_step, created_at) VALUES (?, ?, NULL, NULL, ?) "
    "ON DUPLICATE KEY UPDATE secret = IF(enabled_at IS NULL, VALUES(secret), secret), "
    "created_at = IF(enabled_at IS NULL, VALUES(created_at), created_at)";
// Comparing the secret ties the confirmation to the setup it was made for: if secret A was
// replaced by B meanwhile, a confirmation of A matches no row. Storing the step at once keeps the
// code that confirmed the setup from being used again to sign in.
constexpr const char* kEnable =
    "UPDATE kelvra_totp SET enabled_at = ?, last_step = ? WHERE customer_id = ? AND secret = ? AND enabled_at IS NULL";
// Steps only move forward: with `last_step` 100, steps 99 and 100 match nothing, while 101 is
// taken and becomes the new limit. NULL needs its own test because a comparison with NULL is never
// true.
constexpr const char* kUseStep =
    "UPDATE kelvra_totp SET last_step = ? WHERE customer_id = ? AND enabled_at IS NOT NULL "
    "AND (last_step IS NULL OR last_step < ?)";
constexpr const char* kDeleteTotp = "DELETE FROM kelvra_totp WHERE customer_id = ?";
constexpr const char* kDeleteCodes = "DELETE FROM kelvra_totp_recovery_codes WHERE customer_id = ?";
constexpr const char* kInsertCode =
    "INSERT INTO kelvra_totp_recovery_codes (customer_id, code_hash, used_at) VALUES (?, ?, NULL)";
constexpr const char* kUseCode =
    "UPDATE kelvra_totp_recovery_codes SET used_at = ? WHERE customer_id = ? AND code_hash = ? AND used_at IS NULL";
constexpr const char* kUnusedCodes =
    "SELECT COUNT(*) FROM kelvra_totp_recovery_codes WHERE customer_id = ? AND used_at IS NULL";
constexpr const char* kSaveChallenge =
    "INSERT INTO kelvra_mfa_challenges (token_hash, customer_id, failures, expires_at) VALUES (?, ?, 0, ?)";
// Counts every attempt, right or wrong, despite the column's name. With a limit of 5, the attempts
// that find 0 to 4 pass and leave 1 to 5; the sixth finds 5 and changes nothing. Test and
// increment are one statement, so attempts made at once each see the count the one before left.
constexpr const char* kTakeAttempt =
    "UPDATE kelvra_mfa_challenges SET failures = failures + 1 WHERE token_hash = ? AND expires_at > ? AND failures < ?";
constexpr const char* kChallengeOwner = "SELECT customer_id FROM kelvra_mfa_challenges WHERE token_hash = ?";
constexpr const char* kEndChallenge = "DELETE FROM kelvra_mfa_challenges WHERE token_hash = ?";
// Challenges live minutes: the old ones go whenever a new one is made.
constexpr const char* kPruneChallenges =
    "DELETE FROM kelvra_mfa_challenges WHERE expires_at < ? ORDER BY expires_at LIMIT 100";

}  // namespace

errors::Result<sql::AsyncQueryer*> TotpRepo::Db() const {
  if (tx_ != nullptr) return tx_;
  return db_.Get();
}

async::Task<errors::Result<void>> TotpRepo::Migrate() const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // IF NOT EXISTS makes a repeated run harmless, but it also leaves an existing table as it is: a
  // changed column here needs an ALTER of its own to reach older tables.
  for (const char* text : {kCreateTotp, kCreateCodes, kCreateChallenges}) {
    if (auto r = co_await (*db)->Exec(text); !r) co_return errors::Fail(r.error());
  }
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::optional<model::TotpRecord>>> TotpRepo::Find(std::uint64_t customerID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kFind, customerID);
  if (!rows) co_return errors::Fail(rows.error());
  // No row is a success with an absent value. A row is returned whether or not its secret is
  // enabled, so callers must look at EnabledAt.
  if (rows->empty()) co_return std::optional<model::TotpRecord>{};
  model::TotpRecord record;
  if (auto ok = (*rows)[0].Scan(record.CustomerID, record.SealedSecret, record.EnabledAt, record.LastStep); !ok)
    co_return errors::Fail(ok.error());
  co_return std::optional<model::TotpRecord>(std::move(record));
}

async::Task<errors::Result<bool>> TotpRepo::SaveSetup(std::uint64_t customerID, const std::string& sealedSecret,
                                                      model::TimePoint now) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kSaveSetup, customerID, sealedSecret, ToMillis(now));
  if (!r) co_return errors::Fail(r.error());
  // MySQL counts 1 for a new row, 2 for a changed one and 0 for one set to the values it has,
  // which is what an enabled secret gives. This needs a connection that counts changed rows: with
  // the client flag for found rows, the last case would give 1.
  co_return r->affectedRows > 0;
}

async::Task<errors::Result<bool>> TotpRepo::Enable(std::uint64_t customerID, const std::string& sealedSecret,
                                                   std::uint64_t step, model::TimePoint now) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kEnable, ToMillis(now), step, customerID, sealedSecret);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows > 0;
}

async::Task<errors::Result<bool>> TotpRepo::UseStep(std::uint64_t customerID, std::uint64_t step) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // The step is bound twice, as the new value and as the bound that the old one must be below.
  auto r = co_await (*db)->Exec(kUseStep, step, customerID, step);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows > 0;
}

async::Task<errors::Result<void>> TotpRepo::Delete(std::uint64_t customerID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // kDeleteCodes is also the first half of ReplaceRecoveryCodes. A customer with neither secret
  // nor codes is a success too.
  for (const char* text : {kDeleteTotp, kDeleteCodes}) {
    if (auto r = co_await (*db)->Exec(text, customerID); !r) co_return errors::Fail(r.error());
  }
  co_return errors::Result<void>{};
}

// The old codes go first, so an insert that fails outside a transaction leaves the customer with
// only the codes inserted before it. An empty list leaves none, and a digest given twice fails at
// the primary key.
async::Task<errors::Result<void>> TotpRepo::ReplaceRecoveryCodes(std::uint64_t customerID,
                                                                 const std::vector<std::string>& digests) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kDeleteCodes, customerID); !r) co_return errors::Fail(r.error());
  for (const std::string& digest : digests) {
    if (auto r = co_await (*db)->Exec(kInsertCode, customerID, digest); !r) co_return errors::Fail(r.error());
  }
  co_return errors::Result<void>{};
}

async::Task<errors::Result<bool>> TotpRepo::UseRecoveryCode(std::uint64_t customerID, const std::string& digest,
                                                            model::TimePoint now) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // Of two requests with the same code, the second finds `used_at` set and changes no row.
  auto r = co_await (*db)->Exec(kUseCode, ToMillis(now), customerID, digest);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows > 0;
}

async::Task<errors::Result<std::int64_t>> TotpRepo::UnusedRecoveryCodes(std::uint64_t customerID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // COUNT(*) gives one row even when nothing matches, so a customer without codes gets 0 rather
  // than an error.
  auto row = co_await (*db)->QueryRow(kUnusedCodes, customerID);
  if (!row) co_return errors::Fail(row.error());
  co_return row->Get<std::int64_t>(0);
}

// The prune takes its cut-off from the new expiry instead of the clock: a challenge expiring at
// 12:05 clears those that expired before 11:05, at most 100 at a time, oldest first. This relies
// on challenges lasting less than an hour; with longer ones the cut-off would lie in the future
// and remove challenges still in use.
async::Task<errors::Result<void>> TotpRepo::SaveChallenge(const std::string& digest, std::uint64_t customerID,
                                                          model::TimePoint expiresAt) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // A failed prune leaves old rows that LiveChallenge never answers; the log-in goes on.
  (void)co_await (*db)->Exec(kPruneChallenges, ToMillis(expiresAt - std::chrono::hours(1)));
  if (auto r = co_await (*db)->Exec(kSaveChallenge, digest, customerID, ToMillis(expiresAt)); !r)
    co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::optional<std::uint64_t>>> TotpRepo::TakeAttempt(const std::string& digest,
                                                                                model::TimePoint now,
                                                                                std::int64_t maxAttempts) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto taken = co_await (*db)->Exec(kTakeAttempt, digest, ToMillis(now), maxAttempts);
  if (!taken) co_return errors::Fail(taken.error());
  // Unknown, expired and used up look the same here, and the caller cannot tell them apart.
  if (taken->affectedRows == 0) co_return std::optional<std::uint64_t>{};
  auto rows = co_await (*db)->Query(kChallengeOwner, digest);
  if (!rows) co_return errors::Fail(rows.error());
  // The challenge can be ended by another request between the two statements; the attempt is then
  // answered as if there had been none.
  if (rows->empty()) co_return std::optional<std::uint64_t>{};
  auto owner = (*rows)[0].Get<std::uint64_t>(0);
  if (!owner) co_return errors::Fail(owner.error());
  co_return std::optional<std::uint64_t>(*owner);
}

// The delete decides who completes the log-in: of several requests that passed the check with one
// challenge, one removes the row and gets true, and the others get false and must not sign in.
async::Task<errors::Result<bool>> TotpRepo::EndChallenge(const std::string& digest) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kEndChallenge, digest);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows > 0;
}

}  // namespace repository
