/*
 * Each method runs its SQL on the queryer that Db() picks and stops at the first failure. Erasing
 * an account is spread over Anonymise, DeleteSessionsAndTokens, DeleteGrants and ScrubEvents,
 * which commit or roll back together only when the object was built on a transaction. LockCustomer
 * belongs before them in that transaction, because its row lock ends with it.
 * GrantedRepositoryNames and EventsOf only read, and must run before the erasing statements if
 * they are still to find the grants and the client addresses.
 */
#include "repository/account_repo.h"

#include "repository/stored_time.h"

#include <sql/rows.h>

#include <chrono>

namespace repository {

namespace {

// DATABASE() limits the count to the schema in use, so a table of the same name in another schema
// does not count.
constexpr const char* kCustomersExist =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
    "AND table_name = 'kelvra_customers'";
// AFTER keeps the column order of a table the schema file makes.
constexpr const char* kAddCustomerColumns =
    "ALTER TABLE `kelvra_customers` "
    "ADD COLUMN IF NOT EXISTS `time_zone` VARCHAR(64) NULL AFTER `deleted_at`, "
    "ADD COLUMN IF NOT EXISTS `pending_email` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NULL "
    "AFTER `time_zone`, "
    "ADD COLUMN IF NOT EXISTS `email_change_token` VARCHAR(255) NULL AFTER `pending_email`, "
    "ADD COLUMN IF NOT EXISTS `email_change_expires` DATETIME(3) NULL AFTER `email_change_token`, "
    "ADD KEY IF NOT EXISTS `idx_customers_email_change_token` (`email_change_token`)";

constexpr const char* kLockCustomer =
    "SELECT role, is_active FROM kelvra_customers WHERE id = ? AND deleted_at IS NULL FOR UPDATE";
// The condition on deleted_at lets the update take effect once: a second run matches no row, so
// the first deletion time stays.
constexpr const char* kAnonymise =
    "UPDATE kelvra_customers SET email = ?, password = '', first_name = '', last_name = '', provider_id = '', "
    "avatar_url = '', is_active = FALSE, email_verification_token = '', email_verification_expires = NULL, "
    "password_reset_token = '', password_reset_expires = NULL, last_password_reset_request = NULL, "
    "time_zone = NULL, pending_email = NULL, email_change_token = '', email_change_expires = NULL, "
    "deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr const char* kDeleteSessions = "DELETE FROM kelvra_sessions WHERE customer_id = ?";
constexpr const char* kDeleteTokens = "DELETE FROM kelvra_refresh_tokens WHERE customer_id = ?";
constexpr const char* kDeleteAccessTokens = "DELETE FROM kelvra_access_tokens WHERE customer_id = ?";
constexpr const char* kDeleteGrants = "DELETE FROM customer_repo_accesses WHERE user_id = ?";
// Matches the customer as subject and as actor, so events it caused for other customers lose their
// address and agent too.
constexpr const char* kScrubEvents =
    "UPDATE kelvra_auth_events SET ip = '', user_agent = '' WHERE customer_id = ? OR actor_id = ?";
// DISTINCT folds repeated grant rows into one name, and the join drops a grant whose repository
// row is gone.
constexpr const char* kGrantedNames =
    "SELECT DISTINCT r.owner_name, r.name FROM customer_repo_accesses a JOIN repository r ON r.id = a.repo_id "
    "WHERE a.user_id = ? ORDER BY r.owner_name, r.name";
// The id orders events that share a creation time.
constexpr const char* kEventsOf =
    "SELECT event, detail, ip, user_agent, created_at FROM kelvra_auth_events WHERE customer_id = ? "
    "ORDER BY created_at, id";

}  // namespace

// Customer 42 becomes "deleted:42".
std::string DeletedAddress(std::uint64_t customerID) { return "deleted:" + std::to_string(customerID); }

// A transaction's queryer wins; the handle is then not asked at all.
errors::Result<sql::AsyncQueryer*> AccountRepo::Db() const {
  if (tx_ != nullptr) return tx_;
  return db_.Get();
}

// Looks for the table first because ALTER TABLE fails on a missing one. A repeated run changes
// nothing, since every clause carries IF NOT EXISTS. The server commits an open transaction before
// an ALTER TABLE, so keep this call away from unfinished writes.
async::Task<errors::Result<void>> AccountRepo::MigrateCustomerColumns() const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto exists = co_await (*db)->QueryRow(kCustomersExist);
  if (!exists) co_return errors::Fail(exists.error());
  auto n = exists->Get<std::int64_t>(0);
  if (!n) co_return errors::Fail(n.error());
  if (*n == 0) co_return errors::Result<void>{};
  if (auto r = co_await (*db)->Exec(kAddCustomerColumns); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::optional<AccountRepo::Locked>>> AccountRepo::LockCustomer(std::uint64_t id) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kLockCustomer, id);
  if (!rows) co_return errors::Fail(rows.error());
  if (rows->empty()) co_return std::optional<Locked>{};
  const sql::Row& row = (*rows)[0];
  auto role = row.Get<std::optional<std::string>>(0);
  if (!role) co_return errors::Fail(role.error());
  auto active = row.Get<std::optional<bool>>(1);
  if (!active) co_return errors::Fail(active.error());
  // A NULL role reads as empty and a NULL flag as inactive, so a missing value never makes a
  // customer active.
  co_return std::optional<Locked>(Locked{.Role = role->value_or(""), .IsActive = active->value_or(false)});
}

async::Task<errors::Result<bool>> AccountRepo::Anonymise(std::uint64_t id,
                                                         std::chrono::system_clock::time_point now) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // One value fills both deleted_at and updated_at, so the two are equal.
  const auto at = ToMillis(now);
  auto r = co_await (*db)->Exec(kAnonymise, DeletedAddress(id), at, at, id);
  if (!r) co_return errors::Fail(r.error());
  // Zero affected rows means that no undeleted row has this id, so an unknown id gives false just
  // as a deleted one does.
  co_return r->affectedRows > 0;
}

async::Task<errors::Result<void>> AccountRepo::DeleteSessionsAndTokens(std::uint64_t id) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  // The list order is the order of deletion. A failure ends the loop, and earlier deletions stand
  // unless a surrounding transaction rolls them back.
  for (const char* text : {kDeleteSessions, kDeleteTokens, kDeleteAccessTokens}) {
    if (auto r = co_await (*db)->Exec(text, id); !r) co_return errors::Fail(r.error());
  }
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AccountRepo::DeleteGrants(std::uint64_t id) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kDeleteGrants, id); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AccountRepo::ScrubEvents(std::uint64_t id) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kScrubEvents, id, id); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::vector<std::string>>> AccountRepo::GrantedRepositoryNames(std::uint64_t id) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kGrantedNames, id);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<std::string> names;
  for (const sql::Row& row : *rows) {
    auto owner = row.Get<std::string>(0);
    auto name = row.Get<std::string>(1);
    if (!owner) co_return errors::Fail(owner.error());
    if (!name) co_return errors::Fail(name.error());
    // Owner "acme" and name "tool" give "acme/tool".
    names.push_back(*owner + "/" + *name);
  }
  co_return names;
}

async::Task<errors::Result<std::vector<model::AccountEvent>>> AccountRepo::EventsOf(std::uint64_t id) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  auto rows = co_await (*db)->Query(kEventsOf, id);
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<model::AccountEvent> events;
  for (const sql::Row& row : *rows) {
    model::AccountEvent e;
    auto event = row.Get<std::string>(0);
    auto detail = row.Get<std::string>(1);
    auto ip = row.Get<std::string>(2);
    auto agent = row.Get<std::string>(3);
    auto at = row.Get<model::TimePoint>(4);
    // All five values are checked before one is taken out, since a failed result holds no value to
    // move. One bad row fails the whole call, so the caller never gets a trail with a silent gap.
    if (!event || !detail || !ip || !agent || !at) co_return errors::Fail(errors::Error::New("unreadable audit row"));
    e.Event = std::move(*event);
    e.Detail = std::move(*detail);
    e.IP = std::move(*ip);
    e.UserAgent = std::move(*agent);
    e.CreatedAt = *at;
    events.push_back(std::move(e));
  }
  co_return events;
}

}  // namespace repository
