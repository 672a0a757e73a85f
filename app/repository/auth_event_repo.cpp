/*
 * Stores sign-in and account events in one audit table and pages through those of a single
 * customer. Migrate has to succeed before Record or SelectForCustomer can rely on the table and
 * its actor column. Record stamps the time itself and turns absent ids into NULL, and
 * SelectForCustomer reads the rows back through ScanEvent. Each call takes its queryer from the
 * handle, so nothing here joins a caller's transaction.
 */
#include "repository/auth_event_repo.h"

#include "repository/stored_time.h"

#include "model/stored_user_agent.h"

#include <sql/rows.h>

#include <chrono>
#include <functional>

namespace repository {

namespace {

// The text columns are ASCII and bounded, so a value has to fit them before it is inserted. Both
// id columns accept NULL, for events without a known customer or actor.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `kelvra_auth_events` ("
    "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "`event` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`customer_id` BIGINT UNSIGNED NULL, "
    "`actor_id` BIGINT UNSIGNED NULL, "
    "`detail` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
    "`ip` VARCHAR(45) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
    "`user_agent` VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT '', "
    "`created_at` DATETIME(3) NOT NULL, "
    "PRIMARY KEY (`id`), "
    "KEY `idx_kelvra_auth_events_customer_id` (`customer_id`, `created_at`), "
    "KEY `idx_kelvra_auth_events_created_at` (`created_at`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// For a table that an older version created without the acting administrator; AFTER keeps the
// column order of a new table.
constexpr const char* kAddActor =
    "ALTER TABLE `kelvra_auth_events` ADD COLUMN IF NOT EXISTS `actor_id` BIGINT UNSIGNED NULL AFTER `customer_id`";

// The markers follow the column list, and Record fills its parameters in that same order.
constexpr const char* kInsert =
    "INSERT INTO kelvra_auth_events (event, customer_id, actor_id, detail, ip, user_agent, created_at)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)";

// The index on (customer_id, created_at) gives the order; the id parts events of one millisecond.
constexpr const char* kSelectForCustomer =
    "SELECT id, event, actor_id, detail, ip, user_agent, created_at FROM kelvra_auth_events"
    " WHERE customer_id = ? ORDER BY created_at DESC, id DESC";

// Reads by position, so the order must match the columns of kSelectForCustomer.
errors::Result<model::AuditEvent> ScanEvent(const sql::Row& row) {
  model::AuditEvent e;
  if (auto ok = row.Scan(e.ID, e.Event, e.ActorID, e.Detail, e.IP, e.UserAgent, e.CreatedAt); !ok) {
    return errors::Fail(ok.error());
  }
  return e;
}

// Zero stands for "no id": 0 is stored as NULL, 7 as 7.
sql::Value IdOrNull(std::uint64_t id) { return id == 0 ? sql::Value(nullptr) : sql::Value(id); }

}  // namespace

// Creates first, then alters: a new table already has the column, so the second statement changes
// only an older one.
async::Task<errors::Result<void>> AuthEventRepo::Migrate() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kCreateTable); !r) co_return errors::Fail(r.error());
  if (auto r = co_await (*db)->Exec(kAddActor); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AuthEventRepo::Record(const AuthEvent& e) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const auto now = repository::ToMillis(std::chrono::system_clock::now());
  // The column holds at most 255 ASCII characters, so the client's text goes through
  // StoredUserAgent instead of being bound as it came.
  const std::string agent = model::StoredUserAgent(e.UserAgent);
  sql::Params params{e.Event, IdOrNull(e.CustomerID), IdOrNull(e.ActorID), e.Detail, e.IP, agent, now};
  if (auto r = co_await (*db)->Exec(kInsert, std::move(params)); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

// An event recorded without a customer appears in no list, because NULL never equals the bound id,
// not even when that id is 0.
async::Task<errors::Result<utils::pagination::Found<model::AuditEvent>>> AuthEventRepo::SelectForCustomer(
    std::uint64_t customerID, const utils::pagination::Paging& p) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const utils::pagination::BoundStatement base{kSelectForCustomer, {customerID}};
  const std::function<errors::Result<model::AuditEvent>(const sql::Row&)> scan = ScanEvent;
  auto page = co_await utils::pagination::Paginate<model::AuditEvent>(p, **db, base, scan);
  if (!page) co_return errors::Fail(page.error());
  co_return utils::pagination::Found<model::AuditEvent>{std::move(page->first),
                                                        static_cast<std::uint64_t>(page->second)};
}

}  // namespace repository
