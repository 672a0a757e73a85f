/*
 * Stores refresh tokens under their digest and records how each goes out of use: rotated itself,
 * superseded when another token of its session is kept, or deleted. Statements run through Db, so
 * several calls can share one transaction. Create fills in the stored token, FirstByHash reads it
 * back, MarkRotated and RotateOthersInSession set the two marks, and the delete methods share one
 * helper. Times pass through ToMillis before they are bound, so comparisons work at the precision
 * of the columns.
 */
#include "repository/refresh_token_repo.h"

#include "repository/stored_time.h"

#include <sql/errors.h>
#include <sql/rows.h>

#include <array>
#include <chrono>

namespace repository {

namespace {

// The digest is ASCII hex, compared byte for byte.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `kelvra_refresh_tokens` ("
    "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "`customer_id` BIGINT UNSIGNED NOT NULL, "
    "`token_hash` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`expires_at` DATETIME(3) NOT NULL, "
    "`created_at` DATETIME(3) NULL, "
    "`session_id` BIGINT UNSIGNED NULL, "
    "`rotated_at` DATETIME(3) NULL, "
    "`superseded` TINYINT(1) NOT NULL DEFAULT 0, "
    "PRIMARY KEY (`id`), "
    "UNIQUE KEY `idx_kelvra_refresh_tokens_token_hash` (`token_hash`), "
    "KEY `idx_kelvra_refresh_tokens_customer_expires` (`customer_id`, `expires_at`), "
    "KEY `idx_kelvra_refresh_tokens_session_id` (`session_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// For a table that an older version created with fewer columns or other indexes. The sweep of a
// customer's expired tokens at each sign-in reads only those through the index on both columns; the
// index on the customer alone, which tables made before have, is then redundant.
constexpr std::array<const char*, 11> kCompleteTable = {
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `customer_id` BIGINT UNSIGNED NOT NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS "
    "`token_hash` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `expires_at` DATETIME(3) NOT NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `created_at` DATETIME(3) NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD UNIQUE INDEX IF NOT EXISTS "
    "`idx_kelvra_refresh_tokens_token_hash` (`token_hash`)",
    "ALTER TABLE `kelvra_refresh_tokens` ADD INDEX IF NOT EXISTS "
    "`idx_kelvra_refresh_tokens_customer_expires` (`customer_id`, `expires_at`)",
    "ALTER TABLE `kelvra_refresh_tokens` DROP INDEX IF EXISTS `idx_kelvra_refresh_tokens_customer_id`",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `session_id` BIGINT UNSIGNED NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `rotated_at` DATETIME(3) NULL",
    "ALTER TABLE `kelvra_refresh_tokens` ADD INDEX IF NOT EXISTS "
    "`idx_kelvra_refresh_tokens_session_id` (`session_id`)",
    "ALTER TABLE `kelvra_refresh_tokens` ADD COLUMN IF NOT EXISTS `superseded` TINYINT(1) NOT NULL DEFAULT 0 "
    "AFTER `rotated_at`",
};

// Leaves session_id NULL, which FirstByHash gives back as session 0.
constexpr const char* kInsert =
    "INSERT INTO kelvra_refresh_tokens (customer_id, token_hash, expires_at, created_at) VALUES (?, ?, ?, ?)";
// Reads the session row under a shared lock: a session that is being ended either gets the token
// before its tokens are deleted or gets none.
constexpr const char* kInsertInSession =
    "INSERT INTO kelvra_refresh_tokens (customer_id, token_hash, expires_at, created_at, session_id) "
    "SELECT ?, ?, ?, ?, id FROM kelvra_sessions WHERE id = ? AND customer_id = ?";
// Filters neither on expiry nor on rotation, so a token past its use is still found with its
// marks.
constexpr const char* kSelectByHash =
    "SELECT id, customer_id, token_hash, expires_at, created_at, session_id, rotated_at, superseded "
    "FROM kelvra_refresh_tokens "
    "WHERE token_hash = ? ORDER BY id LIMIT 1";
// Matches a token never rotated, or one only superseded. A fresh token gets rotated_at and
// superseded 0, and a second run then finds neither condition true. A superseded token can still
// be rotated once, which clears its mark.
constexpr const char* kMarkRotated =
    "UPDATE kelvra_refresh_tokens SET rotated_at = ?, superseded = 0 "
    "WHERE id = ? AND (rotated_at IS NULL OR superseded = 1)";
// Tokens already rotated are left alone, so their time stays and a token rotated by itself is
// never turned into a superseded one.
constexpr const char* kRotateOthersInSession =
    "UPDATE kelvra_refresh_tokens SET rotated_at = ?, superseded = 1 "
    "WHERE session_id = ? AND id <> ? AND rotated_at IS NULL";
// Counts tokens whatever their marks. The bound is inclusive, and a row with NULL created_at is
// not counted.
constexpr const char* kCountCreatedInSessionSince =
    "SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE session_id = ? AND id <> ? AND created_at >= ?";
constexpr const char* kDeleteByID = "DELETE FROM kelvra_refresh_tokens WHERE id = ?";
constexpr const char* kDeleteByHash = "DELETE FROM kelvra_refresh_tokens WHERE token_hash = ?";
constexpr const char* kDeleteByCustomer = "DELETE FROM kelvra_refresh_tokens WHERE customer_id = ?";
constexpr const char* kDeleteBySession = "DELETE FROM kelvra_refresh_tokens WHERE session_id = ?";
// The comparison is strict: a token that expires exactly at the given millisecond stays.
constexpr const char* kDeleteExpiredOfCustomer =
    "DELETE FROM kelvra_refresh_tokens WHERE customer_id = ? AND expires_at < ?";

using model::TimePoint;

}  // namespace

// The transaction wins over the handle when there is one, so statements see its uncommitted writes
// and end with it. The pointer is only borrowed and must stay valid while calls run.
errors::Result<sql::AsyncQueryer*> RefreshTokenRepo::Db() const {
  if (tx_ != nullptr) return tx_;
  return db_.Get();
}

// Creates the table, then runs the completing statements in array order. The order matters:
// session_id must exist before its index, rotated_at before superseded is placed after it, and the
// index on both columns before the one it replaces is dropped. MariaDB commits implicitly at such
// statements, so an open transaction does not survive them.
async::Task<errors::Result<void>> RefreshTokenRepo::Migrate() const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kCreateTable); !r) co_return errors::Fail(r.error());
  for (const char* statement : kCompleteTable) {
    // Stops at the first failure. Statements already run stay in effect, and the IF EXISTS and IF
    // NOT EXISTS forms let the next run pass over them.
    if (auto r = co_await (*db)->Exec(statement); !r) co_return errors::Fail(r.error());
  }
  co_return errors::Result<void>{};
}

// Works on a copy and assigns `t` only at the end, so a failed insert leaves the caller's token
// untouched. Any ID, CreatedAt or rotation mark the caller had set is replaced.
async::Task<errors::Result<void>> RefreshTokenRepo::Create(model::RefreshToken& t) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  model::RefreshToken stored = t;
  // Rounding before the insert makes the token handed back equal to what a later read returns.
  stored.ExpiresAt = ToMillis(stored.ExpiresAt);
  stored.CreatedAt = ToMillis(std::chrono::system_clock::now());
  stored.RotatedAt.reset();
  stored.Superseded = false;
  // Session 0 stands for no session and selects the plain insert.
  const bool inSession = stored.SessionID != 0;
  // The first four values serve both statements. The insert within a session takes two more for
  // its WHERE clause, the session and again the customer, six in all.
  sql::Params params{stored.CustomerID, stored.TokenHash, stored.ExpiresAt, stored.CreatedAt};
  if (inSession) {
    params.emplace_back(stored.SessionID);
    params.emplace_back(stored.CustomerID);
  }
  auto r = co_await (*db)->Exec(inSession ? kInsertInSession : kInsert, std::move(params));
  if (!r) co_return errors::Fail(r.error());
  // Only the insert within a session can add no row: the session is gone or belongs to another
  // customer. Without this check the caller would hold a token that was never stored.
  if (r->affectedRows == 0) co_return errors::Fail(sql::ErrNoRows);
  stored.ID = r->lastInsertId;
  t = std::move(stored);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<model::RefreshToken>> RefreshTokenRepo::FirstByHash(std::string_view tokenHash) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kSelectByHash, tokenHash);
  if (!row) co_return errors::Fail(row.error());
  model::RefreshToken t;
  // Both columns may be NULL, so they go through optionals and become the zero time and session 0
  // in the model.
  std::optional<TimePoint> created;
  std::optional<std::uint64_t> session;
  if (auto r = row->Scan(t.ID, t.CustomerID, t.TokenHash, t.ExpiresAt, created, session, t.RotatedAt, t.Superseded);
      !r) {
    co_return errors::Fail(r.error());
  }
  t.CreatedAt = created.value_or(TimePoint{});
  t.SessionID = session.value_or(0);
  co_return t;
}

// The condition and the write are one UPDATE, so of two racing calls for the same token one gets
// true and the other false. A read followed by a write would let both through. False also covers
// an id that no longer exists.
async::Task<errors::Result<bool>> RefreshTokenRepo::MarkRotated(std::uint64_t id, TimePoint at) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kMarkRotated, ToMillis(at), id);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows == 1;
}

// Say a session holds token 1, already rotated, and tokens 2 and 3, not rotated. With keep 3 only
// token 2 is marked, and the result is 1.
async::Task<errors::Result<std::uint64_t>> RefreshTokenRepo::RotateOthersInSession(std::uint64_t sessionID,
                                                                                   std::uint64_t keep,
                                                                                   TimePoint at) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kRotateOthersInSession, ToMillis(at), sessionID, keep);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows;
}

async::Task<errors::Result<std::int64_t>> RefreshTokenRepo::CountCreatedInSessionSince(std::uint64_t sessionID,
                                                                                       std::uint64_t except,
                                                                                       TimePoint since) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kCountCreatedInSessionSince, sessionID, except, ToMillis(since));
  if (!row) co_return errors::Fail(row.error());
  // COUNT(*) yields a row even when nothing matches, so an empty session gives 0 and no error.
  co_return row->Get<std::int64_t>(0);
}

// Shared by the delete methods below. Deleting nothing is a success with 0, so callers that care
// whether the token was there must look at the number.
async::Task<errors::Result<std::uint64_t>> RefreshTokenRepo::Delete(std::string_view sqlText,
                                                                    sql::Params params) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(sqlText, std::move(params));
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows;
}

async::Task<errors::Result<std::uint64_t>> RefreshTokenRepo::DeleteByID(std::uint64_t id) const {
  return Delete(kDeleteByID, sql::Params{id});
}

// The unique index on the digest means this removes at most one row.
async::Task<errors::Result<std::uint64_t>> RefreshTokenRepo::DeleteByHash(std::string_view tokenHash) const {
  return Delete(kDeleteByHash, sql::Params{tokenHash});
}

// Goes by customer alone, so tokens of every session and those without a session are removed.
async::Task<errors::Result<std::uint64_t>> RefreshTokenRepo::DeleteByCustomer(std::uint64_t customerID) const {
  return Delete(kDeleteByCustomer, sql::Params{customerID});
}

// Session 0 does not reach the tokens stored without a session: their column is NULL, which equals
// nothing.
async::Task<errors::Result<std::uint64_t>> RefreshTokenRepo::DeleteBySession(std::uint64_t sessionID) const {
  return Delete(kDeleteBySession, sql::Params{sessionID});
}

// Looks at expiry only: a rotated token keeps its row until it expires, so FirstByHash can still
// find it with its marks.
async::Task<errors::Result<std::uint64_t>> RefreshTokenRepo::DeleteExpiredOfCustomer(std::uint64_t customerID,
                                                                                     TimePoint now) const {
  return Delete(kDeleteExpiredOfCustomer, sql::Params{customerID, ToMillis(now)});
}

}  // namespace repository
