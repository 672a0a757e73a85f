/*
 * Runs the SQL that keeps sign-in sessions as rows of one table. Each public method first asks Db
 * for the queryer, the caller's transaction or the handle's database, then sends its statements
 * with the values bound in the order of the question marks, and passes a database failure back as
 * an error. A missing row is no error: it shows as an empty list, false or a count of 0, and Touch
 * does not report it. Times go through ToMillis on the way in, so stored and compared values have
 * the same precision. The table must exist before the other methods run; Migrate creates it.
 */
#include "repository/session_repo.h"

#include "repository/stored_time.h"

#include <sql/rows.h>

#include <array>
#include <chrono>

namespace repository {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `kelvra_sessions` ("
    "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "`customer_id` BIGINT UNSIGNED NOT NULL, "
    "`created_at` DATETIME(3) NOT NULL, "
    "`last_used_at` DATETIME(3) NOT NULL, "
    "`expires_at` DATETIME(3) NOT NULL, "
    "`user_agent` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
    "`ip` VARCHAR(45) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
    "PRIMARY KEY (`id`), "
    "KEY `idx_kelvra_sessions_customer_expires` (`customer_id`, `expires_at`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// Every sign-in sweeps its customer's expired sessions. Indexed by customer alone, that sweep read
// and locked each session the customer still had, so one account's sign-ins queued behind each
// other and slowed as its sessions grew. Tables made before carry that index and get this one.
constexpr std::array<const char*, 2> kCompleteTable = {
    "ALTER TABLE `kelvra_sessions` ADD INDEX IF NOT EXISTS `idx_kelvra_sessions_customer_expires` "
    "(`customer_id`, `expires_at`)",
    "ALTER TABLE `kelvra_sessions` DROP INDEX IF EXISTS `idx_kelvra_sessions_customer_id`",
};

// Scan reads these columns by position, so one that is added or moved must change in both places.
// Being a macro, the list can be joined to the literals around it at compile time.
#define KELVRA_SESSION_COLUMNS "id, customer_id, created_at, last_used_at, expires_at, user_agent, ip"

constexpr const char* kInsert =
    "INSERT INTO kelvra_sessions (customer_id, created_at, last_used_at, expires_at, user_agent, ip) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// A session that expires exactly at the given time is already over: this test is strictly later,
// while kDeleteExpiredOfCustomer uses <=, so for one time no row is both listed and swept. The id
// settles the order of sessions made in the same millisecond.
constexpr const char* kListLive = "SELECT " KELVRA_SESSION_COLUMNS
                                  " FROM kelvra_sessions WHERE customer_id = ? AND expires_at > ? "
                                  "ORDER BY created_at DESC, id DESC";
// The row lock lasts until the transaction ends. Only the row's presence counts: an expired
// session that has not been swept yet is still found.
constexpr const char* kLock = "SELECT id FROM kelvra_sessions WHERE id = ? AND customer_id = ? FOR UPDATE";
// GREATEST lets a refresh move the expiry later but never earlier: a row expiring on the 30th and
// touched with the 20th stays at the 30th. The row is matched by id alone, so the caller must
// already know whose session it is, as Lock finds out.
constexpr const char* kTouch =
    "UPDATE kelvra_sessions SET last_used_at = ?, expires_at = GREATEST(expires_at, ?), ip = ?, user_agent = ? "
    "WHERE id = ?";
// With the customer in the condition, the id of another customer's session matches nothing and the
// count is 0.
constexpr const char* kDelete = "DELETE FROM kelvra_sessions WHERE id = ? AND customer_id = ?";
constexpr const char* kDeleteByCustomer = "DELETE FROM kelvra_sessions WHERE customer_id = ?";
constexpr const char* kSelectOthers = "SELECT id FROM kelvra_sessions WHERE customer_id = ? AND id <> ?";
constexpr const char* kDeleteExpiredOfCustomer =
    "DELETE FROM kelvra_sessions WHERE customer_id = ? AND expires_at <= ?";

#undef KELVRA_SESSION_COLUMNS

using model::TimePoint;

errors::Result<model::AuthSession> Scan(const sql::Row& row) {
  model::AuthSession s;
  if (auto r = row.Scan(s.ID, s.CustomerID, s.CreatedAt, s.LastUsedAt, s.ExpiresAt, s.UserAgent, s.IP); !r) {
    return errors::Fail(r.error());
  }
  return s;
}

errors::Result<std::uint64_t> Affected(const errors::Result<sql::ExecResult>& r) {
  if (!r) return errors::Fail(r.error());
  return r->affectedRows;
}

}  // namespace

// A transaction wins over the handle, which is then not asked at all, so no statement can slip out
// onto another connection.
errors::Result<sql::AsyncQueryer*> SessionRepo::Db() const {
  if (tx_ != nullptr) return tx_;
  return db_.Get();
}

async::Task<errors::Result<void>> SessionRepo::Migrate() const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kCreateTable); !r) co_return errors::Fail(r.error());
  // The new index is added before the old one is dropped, so lookups by customer have an index
  // throughout. A run that stops between the two is completed by the next one, and on a table just
  // created both statements change nothing.
  for (const char* statement : kCompleteTable) {
    if (auto r = co_await (*db)->Exec(statement); !r) co_return errors::Fail(r.error());
  }
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> SessionRepo::Create(model::AuthSession& s) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // The work is done on a copy, so a failed insert leaves the caller's session as it was. ID,
  // CreatedAt and LastUsedAt are overwritten whatever they held; the rest comes from the caller.
  // `s` is a reference and must live until the task is done.
  model::AuthSession stored = s;
  stored.CreatedAt = ToMillis(std::chrono::system_clock::now());
  stored.LastUsedAt = stored.CreatedAt;
  stored.ExpiresAt = ToMillis(stored.ExpiresAt);
  auto r = co_await (*db)->Exec(kInsert, stored.CustomerID, stored.CreatedAt, stored.LastUsedAt, stored.ExpiresAt,
                                stored.UserAgent, stored.IP);
  if (!r) co_return errors::Fail(r.error());
  stored.ID = r->lastInsertId;
  s = std::move(stored);
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::vector<model::AuthSession>>> SessionRepo::ListLive(std::uint64_t customerID,
                                                                                   TimePoint now) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kListLive, customerID, ToMillis(now));
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::AuthSession> out;
  for (const auto& row : *rows) {
    auto s = Scan(row);
    // One unreadable row fails the whole list, so that no session is left out unnoticed.
    if (!s) co_return errors::Fail(s.error());
    out.push_back(std::move(*s));
  }
  co_return out;
}

async::Task<errors::Result<bool>> SessionRepo::Lock(std::uint64_t id, std::uint64_t customerID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kLock, id, customerID);
  if (!rows) co_return errors::Fail(rows.error());
  co_return !rows->empty();
}

// The views do not own their text, which must last until the task is done.
async::Task<errors::Result<void>> SessionRepo::Touch(std::uint64_t id, TimePoint now, TimePoint expires,
                                                     std::string_view ip, std::string_view userAgent) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kTouch, ToMillis(now), ToMillis(expires), ip, userAgent, id);
  if (!r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::uint64_t>> SessionRepo::Delete(std::uint64_t id, std::uint64_t customerID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  co_return Affected(co_await (*db)->Exec(kDelete, id, customerID));
}

async::Task<errors::Result<std::uint64_t>> SessionRepo::DeleteByCustomer(std::uint64_t customerID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  co_return Affected(co_await (*db)->Exec(kDeleteByCustomer, customerID));
}

// Deletes one by one so that the result names just the sessions this call ended. With sessions 3,
// 5 and 8 and `keep` 5, it selects 3 and 8; if another request deletes 8 first, that delete counts
// 0 and the result is 3 alone. A failure partway returns the error without the ids collected so
// far.
async::Task<errors::Result<std::vector<std::uint64_t>>> SessionRepo::DeleteOthers(std::uint64_t customerID,
                                                                                  std::uint64_t keep) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kSelectOthers, customerID, keep);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<std::uint64_t> ended;
  for (const auto& row : *rows) {
    auto id = row.Get<std::uint64_t>(0);
    if (!id) co_return errors::Fail(id.error());
    auto gone = co_await Delete(*id, customerID);
    if (!gone) co_return errors::Fail(gone.error());
    if (*gone > 0) ended.push_back(*id);
  }
  co_return ended;
}

async::Task<errors::Result<std::uint64_t>> SessionRepo::DeleteExpiredOfCustomer(std::uint64_t customerID,
                                                                                TimePoint now) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  co_return Affected(co_await (*db)->Exec(kDeleteExpiredOfCustomer, customerID, ToMillis(now)));
}

}  // namespace repository
