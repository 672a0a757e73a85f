/*
 * Keeps customers' access tokens in one MySQL table. Each method first asks db_ for the database
 * and hands back its error before any statement runs. Migrate has to create the table before the
 * other methods can work. A token is looked up by its digest with LiveByHash, and the id found
 * there is what Touch needs to record the use. Values are bound as parameters, never joined into
 * the SQL text.
 */
#include "repository/access_token_repo.h"

#include "repository/stored_time.h"

#include <sql/rows.h>

#include <chrono>

namespace repository {

namespace {

// An existing table is left as it is, so editing a column here does not alter a database that
// already has it. The digest column compares byte by byte, and its unique key both serves the
// lookup and makes an insert of a duplicate digest fail.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `kelvra_access_tokens` ("
    "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "`customer_id` BIGINT UNSIGNED NOT NULL, "
    "`name` VARCHAR(100) NOT NULL, "
    "`token_hash` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`created_at` DATETIME(3) NOT NULL, "
    "`expires_at` DATETIME(3) NOT NULL, "
    "`last_used_at` DATETIME(3) NULL, "
    "PRIMARY KEY (`id`), "
    "UNIQUE KEY `idx_kelvra_access_tokens_token_hash` (`token_hash`), "
    "KEY `idx_kelvra_access_tokens_customer_id` (`customer_id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

constexpr const char* kInsert =
    "INSERT INTO kelvra_access_tokens (customer_id, name, token_hash, created_at, expires_at) VALUES (?, ?, ?, ?, ?)";
// The id breaks ties between tokens created in the same millisecond, which keeps the order stable.
constexpr const char* kListByCustomer =
    "SELECT id, customer_id, name, created_at, expires_at, last_used_at FROM kelvra_access_tokens "
    "WHERE customer_id = ? ORDER BY created_at DESC, id DESC";
constexpr const char* kCountByCustomer = "SELECT COUNT(*) FROM kelvra_access_tokens WHERE customer_id = ?";
// The comparison is strict: a token whose expiry equals the given time no longer counts as live.
constexpr const char* kLiveByHash =
    "SELECT id, customer_id FROM kelvra_access_tokens WHERE token_hash = ? AND expires_at > ?";
// The condition on last_used_at lets frequent use of a token cost at most one write per interval.
constexpr const char* kTouch =
    "UPDATE kelvra_access_tokens SET last_used_at = ? "
    "WHERE id = ? AND (last_used_at IS NULL OR last_used_at <= ?)";
constexpr const char* kDelete = "DELETE FROM kelvra_access_tokens WHERE id = ? AND customer_id = ?";

constexpr auto kTouchInterval = std::chrono::minutes(1);

}  // namespace

async::Task<errors::Result<void>> AccessTokenRepo::Migrate() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kCreateTable); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

// Sets the creation time itself and ignores any given in t. The caller supplies the expiry and the
// digest.
async::Task<errors::Result<void>> AccessTokenRepo::Create(model::AccessToken& t, std::string_view tokenHash) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  // Work on a copy, so t stays unchanged when the insert fails and gains its id only on success.
  model::AccessToken stored = t;
  stored.CreatedAt = ToMillis(std::chrono::system_clock::now());
  // The columns hold milliseconds; rounding first makes the record handed back agree with the
  // stored row.
  stored.ExpiresAt = ToMillis(stored.ExpiresAt);
  stored.LastUsedAt.reset();
  auto r = co_await (*db)->Exec(kInsert, stored.CustomerID, stored.Name, tokenHash, stored.CreatedAt, stored.ExpiresAt);
  if (!r) co_return errors::Fail(r.error());
  stored.ID = r->lastInsertId;
  t = std::move(stored);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::vector<model::AccessToken>>> AccessTokenRepo::ListByCustomer(
    std::uint64_t customerID) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kListByCustomer, customerID);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::AccessToken> out;
  for (const auto& row : *rows) {
    model::AccessToken t;
    // Scan fills by position, so the arguments must follow the column order of the SELECT. One
    // unreadable row fails the whole list.
    if (auto r = row.Scan(t.ID, t.CustomerID, t.Name, t.CreatedAt, t.ExpiresAt, t.LastUsedAt); !r) {
      co_return errors::Fail(r.error());
    }
    out.push_back(std::move(t));
  }
  co_return out;
}

async::Task<errors::Result<std::uint64_t>> AccessTokenRepo::CountByCustomer(std::uint64_t customerID) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kCountByCustomer, customerID);
  if (!row) co_return errors::Fail(row.error());
  // COUNT(*) yields one row even for a customer without tokens, and it is never negative, so the
  // cast below loses nothing.
  auto n = row->Get<std::int64_t>(0);
  if (!n) co_return errors::Fail(n.error());
  co_return static_cast<std::uint64_t>(*n);
}

async::Task<errors::Result<std::optional<model::AccessToken>>> AccessTokenRepo::LiveByHash(std::string_view tokenHash,
                                                                                           model::TimePoint now) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kLiveByHash, tokenHash, ToMillis(now));
  if (!rows) co_return errors::Fail(rows.error());
  for (const auto& row : *rows) {
    model::AccessToken t;
    // Only the two ids are filled; name and times keep their defaults. The unique digest allows
    // one row at most, so the loop returns on its first pass.
    if (auto r = row.Scan(t.ID, t.CustomerID); !r) co_return errors::Fail(r.error());
    co_return std::optional<model::AccessToken>(std::move(t));
  }
  // An unknown digest and an expired token give the same empty result, which is not an error.
  co_return std::optional<model::AccessToken>();
}

async::Task<errors::Result<void>> AccessTokenRepo::Touch(std::uint64_t id, model::TimePoint now) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const auto at = ToMillis(now);
  // With 12:00:00 stored, a use at 12:00:30 compares against 11:59:30 and writes nothing; one at
  // 12:01:00 compares against 12:00:00 and writes. A skipped write still counts as success.
  auto r = co_await (*db)->Exec(kTouch, at, id, at - kTouchInterval);
  if (!r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

// The customer is part of the condition, so another customer's token is not deleted. That case and
// an unknown id both return 0.
async::Task<errors::Result<std::uint64_t>> AccessTokenRepo::Delete(std::uint64_t id, std::uint64_t customerID) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kDelete, id, customerID);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows;
}

}  // namespace repository
