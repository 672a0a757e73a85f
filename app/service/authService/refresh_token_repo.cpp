/*
 * Keeps refresh-token digests in one MariaDB table and finds or deletes them by id, digest or
 * customer. Migrate creates and completes that table, which the other statements need in place.
 * Callers pass in the digest; nothing here hashes a token or compares ExpiresAt with the clock, so
 * an expired row is still found until it is deleted. Without a database handle each method returns
 * ErrNoDatabase before doing anything else.
 */
#include "service/authService/refresh_token_repo.h"

#include "db/mariadb.h"

#include <sql/rows.h>

#include <array>
#include <chrono>

namespace service::authService {

namespace {

// The digest is ASCII hex, compared byte for byte.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `kelvra_refresh_tokens` ("
    "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "`customer_id` BIGINT UNSIGNED NOT NULL, "
    "`token_hash` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`expires_at` DATETIME(3) NOT NULL, "
    "`created_at` DATETIME(3) NULL, "
    "PRIMARY KEY (`id`), "
    "UNIQUE KEY `idx_kelvra_refresh_tokens_token_hash` (`token_hash`), "
    "KEY `idx_kelvra_refresh_tokens_customer_id` (`customer_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// For a table that an older version created with fewer columns or indexes.
constexpr std::array<const char*, 6> kCompleteTable = {
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `customer_id` BIGINT UNSIGNED NOT NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS "
    "`token_hash` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `expires_at` DATETIME(3) NOT NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `created_at` DATETIME(3) NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD UNIQUE INDEX IF NOT EXISTS "
    "`idx_kelvra_refresh_tokens_token_hash` (`token_hash`)",
    "ALTER TABLE `kelvra_refresh_tokens` ADD INDEX IF NOT EXISTS "
    "`idx_kelvra_refresh_tokens_customer_id` (`customer_id`)",
};

constexpr const char* kInsert =
    "INSERT INTO kelvra_refresh_tokens (customer_id, token_hash, expires_at, created_at) VALUES (?, ?, ?, ?)";
constexpr const char* kSelectByHash =
    "SELECT id, customer_id, token_hash, expires_at, created_at FROM kelvra_refresh_tokens "
    "WHERE token_hash = ? ORDER BY id LIMIT 1";
constexpr const char* kDeleteByID = "DELETE FROM kelvra_refresh_tokens WHERE id = ?";
constexpr const char* kDeleteByHash = "DELETE FROM kelvra_refresh_tokens WHERE token_hash = ?";
constexpr const char* kDeleteByCustomer = "DELETE FROM kelvra_refresh_tokens WHERE customer_id = ?";

using model::TimePoint;

// Cuts to the precision of DATETIME(3), so what Create hands back equals what the row holds:
// 12:00:00.123987 becomes 12:00:00.123. Floor rounds towards the past, so an expiry is never
// extended.
TimePoint toMillis(TimePoint t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

}  // namespace

errors::Result<void> RefreshTokenRepo::Migrate() const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  if (auto r = db_->Exec(kCreateTable); !r) return errors::Fail(r.error());
  // Runs even right after the table was created; IF NOT EXISTS makes a step whose column or index
  // is there a no-op. Columns come before the indexes that name them. A failure stops the loop but
  // leaves earlier steps applied, and a later call can repeat them harmlessly.
  for (const char* statement : kCompleteTable) {
    if (auto r = db_->Exec(statement); !r) return errors::Fail(r.error());
  }
  return {};
}

errors::Result<void> RefreshTokenRepo::Create(model::RefreshToken& t) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  // Filling a copy leaves the caller's token untouched when the insert fails, for example on a
  // digest that the unique index already holds.
  model::RefreshToken stored = t;
  stored.ExpiresAt = toMillis(stored.ExpiresAt);
  // Replaces whatever CreatedAt the caller had set.
  stored.CreatedAt = toMillis(std::chrono::system_clock::now());
  auto r = db_->Exec(kInsert, {stored.CustomerID, stored.TokenHash, stored.ExpiresAt, stored.CreatedAt});
  if (!r) return errors::Fail(r.error());
  stored.ID = r->lastInsertId;
  t = std::move(stored);
  return {};
}

errors::Result<model::RefreshToken> RefreshTokenRepo::FirstByHash(std::string_view tokenHash) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  auto row = db_->QueryRow(kSelectByHash, {tokenHash});
  if (!row) return errors::Fail(row.error());
  model::RefreshToken t;
  // The column may be NULL, which a plain TimePoint cannot express; NULL comes out as the epoch.
  // The Scan arguments must follow the column order of kSelectByHash.
  std::optional<TimePoint> created;
  if (auto r = row->Scan(t.ID, t.CustomerID, t.TokenHash, t.ExpiresAt, created); !r) return errors::Fail(r.error());
  t.CreatedAt = created.value_or(TimePoint{});
  return t;
}

namespace {
// Zero affected rows is still a success, so callers must read the count to learn whether a row
// existed. When two calls delete the same digest, one gets 1 and the other 0.
errors::Result<std::uint64_t> deleted(errors::Result<sql::ExecResult> r) {
  if (!r) return errors::Fail(r.error());
  return r->affectedRows;
}
}  // namespace

errors::Result<std::uint64_t> RefreshTokenRepo::DeleteByID(std::uint64_t id) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  return deleted(db_->Exec(kDeleteByID, {id}));
}

errors::Result<std::uint64_t> RefreshTokenRepo::DeleteByHash(std::string_view tokenHash) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  return deleted(db_->Exec(kDeleteByHash, {tokenHash}));
}

errors::Result<std::uint64_t> RefreshTokenRepo::DeleteByCustomer(std::uint64_t customerID) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  return deleted(db_->Exec(kDeleteByCustomer, {customerID}));
}

}  // namespace service::authService
