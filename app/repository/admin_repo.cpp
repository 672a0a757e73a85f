/*
 * Builds and runs the SQL with which administrators list customers and repositories, change
 * customers and manage grants. The list methods grow a statement and its parameters side by side,
 * let Paginate run it, and customers then get their repository ids from AddGrants. Changes to a
 * customer's role, state or sessions follow a fixed order inside one transaction: TakeAdminGuard
 * writes a token, and UpdateCustomer and EndSessions must be given that same token to have any
 * effect. The grant methods need no token.
 */
#include "repository/admin_repo.h"

#include "repository/report_repo.h"
#include "repository/search_text.h"

#include <sql/rows.h>

#include <map>
#include <string>

namespace repository {

namespace {

using model::CustomerSummary;
using model::Repository;
using model::TimePoint;
using utils::pagination::BoundStatement;
using utils::pagination::Found;
using utils::pagination::Paging;

// Ends inside a WHERE clause, so callers add their conditions with AND. The column order is the
// one ScanCustomer reads; change both together.
constexpr const char* kCustomerColumns =
    "SELECT id, email, first_name, last_name, role, provider, is_active, email_verified, created_at, last_login_at"
    " FROM kelvra_customers WHERE deleted_at IS NULL";

// Columns read into local optionals may be NULL and fall back to an empty text, false or the
// default time point, so one incomplete row does not fail a whole list.
errors::Result<CustomerSummary> ScanCustomer(const sql::Row& row) {
  CustomerSummary c;
  std::optional<std::string> first, last, role, provider;
  std::optional<bool> active, verified;
  std::optional<TimePoint> created;
  if (auto ok = row.Scan(c.ID, c.Email, first, last, role, provider, active, verified, created, c.LastLoginAt); !ok) {
    return errors::Fail(ok.error());
  }
  c.FirstName = first.value_or("");
  c.LastName = last.value_or("");
  c.Role = role.value_or("");
  c.Provider = provider.value_or("");
  c.IsActive = active.value_or(false);
  c.EmailVerified = verified.value_or(false);
  c.CreatedAt = created.value_or(TimePoint{});
  return c;
}

// Fills RepositoryIDs of every customer in `customers` with one query.
async::Task<errors::Result<void>> AddGrants(sql::AsyncQueryer& q, std::vector<CustomerSummary>& customers) {
  // Without this return an empty list would produce "IN ()", which the server rejects as a syntax
  // error.
  if (customers.empty()) co_return errors::Result<void>{};
  std::string text = "SELECT DISTINCT user_id, repo_id FROM customer_repo_accesses WHERE user_id IN (";
  sql::Params params;
  // The pointers lead into `customers`, so that vector must not grow or be reordered until the
  // rows below are assigned.
  std::map<std::uint64_t, CustomerSummary*> byID;
  for (auto& c : customers) {
    // `params` is empty for the first customer only, so the text must be extended before the id is
    // added: three customers give "?, ?, ?".
    text += params.empty() ? "?" : ", ?";
    params.emplace_back(c.ID);
    byID[c.ID] = &c;
  }
  text += ") ORDER BY user_id, repo_id";
  auto rows = co_await q.Query(text, std::move(params));
  if (!rows) co_return errors::Fail(rows.error());
  for (const sql::Row& row : *rows) {
    std::uint64_t user = 0, repo = 0;
    if (auto ok = row.Scan(user, repo); !ok) co_return errors::Fail(ok.error());
    // Rows arrive by repo_id and DISTINCT, so the ids are appended in ascending order without
    // repeats. A customer without grants gets nothing appended.
    if (auto it = byID.find(user); it != byID.end()) it->second->RepositoryIDs.push_back(repo);
  }
  co_return errors::Result<void>{};
}

// The ORDER BY clause of a list: a column of a fixed set, never text from the request.
std::string OrderBy(const model::CustomerListOptions& options) {
  std::string column;
  switch (options.Order) {
    case model::CustomerOrder::kID: column = "id"; break;
    case model::CustomerOrder::kEmail: column = "email"; break;
    case model::CustomerOrder::kCreatedAt: column = "created_at"; break;
    case model::CustomerOrder::kLastLoginAt: column = "last_login_at"; break;
  }
  const char* direction = options.Descending ? " DESC" : "";
  // The id is unique and settles the order alone, so it is not named a second time.
  if (column == "id") return " ORDER BY id" + std::string(direction);
  // The id breaks ties in the same direction, which keeps customers with equal values in a fixed
  // order from page to page. E-mail descending gives " ORDER BY email DESC, id DESC".
  return " ORDER BY " + column + direction + ", id" + direction;
}

}  // namespace

errors::Result<sql::AsyncQueryer*> AdminRepo::Db() const {
  if (tx_ != nullptr) return tx_;
  return db_.Get();
}

// Each marker added to the text needs its parameter added at the same step: the values are bound
// by position, so the order of the conditions and of `base.params` must agree.
async::Task<errors::Result<Found<CustomerSummary>>> AdminRepo::SelectCustomers(
    std::string_view search, const Paging& p, const model::CustomerListOptions& options) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  BoundStatement base{kCustomerColumns, {}};
  if (!search.empty()) {
    // The LIKE clauses below declare '!' as their escape character, so the pattern has to escape
    // wildcards with that same character.
    const std::string pattern = ContainsPattern(search);
    // The parentheses matter: AND binds tighter than OR, so without them a deleted customer could
    // be found by name. CONCAT_WS skips a NULL name, where CONCAT would make the whole value NULL.
    base.text +=
        // The e-mail column compares exactly; the search ignores letter case there too.
        " AND (email COLLATE utf8mb4_unicode_ci LIKE ? ESCAPE '!' OR first_name LIKE ? ESCAPE '!'"
        " OR last_name LIKE ? ESCAPE '!'"
        " OR CONCAT_WS(' ', first_name, last_name) LIKE ? ESCAPE '!')";
    // One copy for each of the four markers. This assignment replaces the list, so the filters
    // that append to it have to come later.
    base.params = {pattern, pattern, pattern, pattern};
  }
  // Tests whether the filter is given, not its value: false selects the inactive customers, an
  // absent filter selects both kinds.
  if (options.IsActive) {
    base.text += " AND is_active = ?";
    base.params.emplace_back(*options.IsActive);
  }
  if (options.Role) {
    base.text += " AND role = ?";
    base.params.emplace_back(*options.Role);
  }
  // ORDER BY must follow the last condition.
  base.text += OrderBy(options);
  const std::function<errors::Result<CustomerSummary>(const sql::Row&)> scan = ScanCustomer;
  auto page = co_await utils::pagination::Paginate<CustomerSummary>(p, q, base, scan);
  if (!page) co_return errors::Fail(page.error());
  // Grants are read after paging, so one further query covers just the customers of this page.
  if (auto ok = co_await AddGrants(q, page->first); !ok) co_return errors::Fail(ok.error());
  co_return Found<CustomerSummary>{std::move(page->first), static_cast<std::uint64_t>(page->second)};
}

async::Task<errors::Result<std::optional<CustomerSummary>>> AdminRepo::SelectCustomer(std::uint64_t id,
                                                                                      bool lock) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  std::string text = std::string(kCustomerColumns) + " AND id = ?";
  // Locks the customer row alone; AddGrants reads the grants afterwards without a lock.
  if (lock) text += " FOR UPDATE";
  auto rows = co_await q.Query(text, id);
  if (!rows) co_return errors::Fail(rows.error());
  if (rows->empty()) co_return std::optional<CustomerSummary>{};
  auto c = ScanCustomer((*rows)[0]);
  if (!c) co_return errors::Fail(c.error());
  // AddGrants works on a vector, so the single customer passes through one of length one.
  std::vector<CustomerSummary> one{std::move(*c)};
  if (auto ok = co_await AddGrants(q, one); !ok) co_return errors::Fail(ok.error());
  co_return std::optional<CustomerSummary>(std::move(one.front()));
}

// The table must be created before it is altered, or the ALTER fails on a new database. On a table
// just created the second statement finds the column and adds nothing. Both statements commit an
// open transaction, so this cannot be part of one.
async::Task<errors::Result<void>> AdminRepo::MigrateAdminGuard() const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  auto r = co_await q.Exec(
      "CREATE TABLE IF NOT EXISTS `kelvra_admin_guard` ("
      "`id` TINYINT UNSIGNED NOT NULL, "
      "`changes` BIGINT UNSIGNED NOT NULL DEFAULT 0, "
      "`token` BIGINT UNSIGNED NOT NULL DEFAULT 0, "
      "PRIMARY KEY (`id`)"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  if (!r) co_return errors::Fail(r.error());
  // A table made before the token existed.
  r = co_await q.Exec(
      "ALTER TABLE kelvra_admin_guard ADD COLUMN IF NOT EXISTS `token` BIGINT UNSIGNED NOT NULL DEFAULT 0");
  if (!r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

// The fixed id 1 keeps the table at one row. The first call inserts it with changes 1; the next
// hits the duplicate key, makes it 2 and replaces the token. The row stays locked until the
// transaction ends, so another transaction on the same server waits here.
async::Task<errors::Result<void>> AdminRepo::TakeAdminGuard(std::uint64_t token) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  // The count always changes, so the row is written (and certified) even when nothing else is.
  auto r = co_await q.Exec(
      "INSERT INTO kelvra_admin_guard (id, changes, token) VALUES (1, 1, ?)"
      " ON DUPLICATE KEY UPDATE changes = changes + 1, token = VALUES(token)",
      token);
  if (!r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

// Locking in id order makes concurrent callers take the rows in the same sequence, which lowers
// the risk of a deadlock. The ids come back ascending, and the list is empty when no administrator
// is active.
async::Task<errors::Result<std::vector<std::uint64_t>>> AdminRepo::LockActiveAdministrators() const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  auto rows = co_await q.Query(
      "SELECT id FROM kelvra_customers WHERE role = 'admin' AND is_active = TRUE AND deleted_at IS NULL"
      " ORDER BY id FOR UPDATE");
  if (!rows) co_return errors::Fail(rows.error());
  std::vector<std::uint64_t> ids;
  for (const sql::Row& row : *rows) {
    auto id = row.Get<std::uint64_t>(0);
    if (!id) co_return errors::Fail(id.error());
    ids.push_back(*id);
  }
  co_return ids;
}

// Only a transaction that wrote `token` into the guard row sees it there: anywhere else these
// writes change nothing.
constexpr std::string_view kHoldsGuard = " AND EXISTS (SELECT 1 FROM kelvra_admin_guard WHERE id = 1 AND token = ?)";

// Sets both values on every call, so a caller changing one must pass the current value of the
// other. Success means that the statement ran: an unknown or deleted id, or a token the guard row
// does not hold, also ends in success with nothing changed.
async::Task<errors::Result<void>> AdminRepo::UpdateCustomer(std::uint64_t id, bool isActive, std::string_view role,
                                                            std::uint64_t guardToken) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  const std::string text =
      "UPDATE kelvra_customers SET is_active = ?, role = ?, updated_at = NOW(3) WHERE id = ? AND deleted_at IS NULL" +
      std::string(kHoldsGuard);
  auto r = co_await q.Exec(text, isActive, role, id, guardToken);
  if (!r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> AdminRepo::EndSessions(std::uint64_t customerID, std::uint64_t guardToken) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  // Sessions first, as the sign-in code does: a rotation under way then stores no new token.
  for (const char* table : {"kelvra_sessions", "kelvra_refresh_tokens"}) {
    // A table name cannot be a bound parameter, so it is joined into the text; it comes only from
    // the fixed list above.
    const std::string text = std::string("DELETE FROM ") + table + " WHERE customer_id = ?" + std::string(kHoldsGuard);
    auto r = co_await q.Exec(text, customerID, guardToken);
    if (!r) co_return errors::Fail(r.error());
  }
  co_return errors::Result<void>{};
}

async::Task<errors::Result<Found<Repository>>> AdminRepo::SelectRepositories(std::string_view search,
                                                                             const Paging& p) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  BoundStatement base{"SELECT id, owner_name, name FROM repository", {}};
  if (!search.empty()) {
    const std::string pattern = ContainsPattern(search);
    // No parentheses are needed here, as these are the only conditions. The joined form lets a
    // search for "acme/to" find "acme/tool", which neither column matches alone.
    base.text +=
        " WHERE owner_name LIKE ? ESCAPE '!' OR name LIKE ? ESCAPE '!'"
        " OR CONCAT(owner_name, '/', name) LIKE ? ESCAPE '!'";
    base.params = {pattern, pattern, pattern};
  }
  // The closing id keeps rows with equal owner and name in a fixed order across pages.
  base.text += " ORDER BY owner_name, name, id";
  const std::function<errors::Result<Repository>(const sql::Row&)> scan = ScanRepository;
  auto page = co_await utils::pagination::Paginate<Repository>(p, q, base, scan);
  if (!page) co_return errors::Fail(page.error());
  co_return Found<Repository>{std::move(page->first), static_cast<std::uint64_t>(page->second)};
}

async::Task<errors::Result<bool>> AdminRepo::RepositoryExists(std::uint64_t repoID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  auto rows = co_await q.Query("SELECT 1 FROM repository WHERE id = ?", repoID);
  if (!rows) co_return errors::Fail(rows.error());
  co_return !rows->empty();
}

// The check and the insert are one statement, with the pair bound twice: once as the new row, once
// for the search. An existing grant leaves the SELECT empty, so zero rows are affected and the
// result is false.
async::Task<errors::Result<bool>> AdminRepo::InsertGrant(std::uint64_t customerID, std::uint64_t repoID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  auto r = co_await q.Exec(
      "INSERT INTO customer_repo_accesses (user_id, repo_id) SELECT ?, ? FROM DUAL WHERE NOT EXISTS"
      " (SELECT 1 FROM customer_repo_accesses WHERE user_id = ? AND repo_id = ?)",
      customerID, repoID, customerID, repoID);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows > 0;
}

// Zero means that there was no such grant, which is not an error; repeated rows for the same pair
// are all removed and counted.
async::Task<errors::Result<std::uint64_t>> AdminRepo::DeleteGrant(std::uint64_t customerID,
                                                                  std::uint64_t repoID) const {
  auto db = Db();
  if (!db) co_return errors::Fail(db.error());
  sql::AsyncQueryer& q = **db;
  auto r = co_await q.Exec("DELETE FROM customer_repo_accesses WHERE user_id = ? AND repo_id = ?", customerID, repoID);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows;
}

}  // namespace repository
