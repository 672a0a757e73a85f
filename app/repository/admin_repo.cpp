#include "repository/admin_repo.h"

#include "repository/report_repo.h"
#include "repository/search_text.h"

#include <sql/rows.h>

#include <map>
#include <string>

namespace service::adminService {

namespace {

using utils::pagination::Statement;

constexpr const char* kCustomerColumns =
    "SELECT id, email, first_name, last_name, role, provider, is_active, email_verified, created_at, last_login_at"
    " FROM kelvra_customers WHERE deleted_at IS NULL";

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
errors::Result<void> AddGrants(sql::Queryer& q, std::vector<CustomerSummary>& customers) {
  if (customers.empty()) return {};
  std::string text = "SELECT DISTINCT user_id, repo_id FROM customer_repo_accesses WHERE user_id IN (";
  sql::Params params;
  std::map<std::uint64_t, CustomerSummary*> byID;
  for (auto& c : customers) {
    text += params.empty() ? "?" : ", ?";
    params.emplace_back(c.ID);
    byID[c.ID] = &c;
  }
  text += ") ORDER BY user_id, repo_id";
  auto rows = q.Query(text, params);
  if (!rows) return errors::Fail(rows.error());
  for (const sql::Row& row : *rows) {
    std::uint64_t user = 0, repo = 0;
    if (auto ok = row.Scan(user, repo); !ok) return errors::Fail(ok.error());
    if (auto it = byID.find(user); it != byID.end()) it->second->RepositoryIDs.push_back(repo);
  }
  return {};
}

}  // namespace

errors::Result<Found<CustomerSummary>> SelectCustomers(sql::Queryer& q, std::string_view search, const Paging& p) {
  Statement base{kCustomerColumns, {}};
  if (!search.empty()) {
    const std::string pattern = ContainsPattern(search);
    base.text +=
        // The e-mail column compares exactly; the search ignores letter case there too.
        " AND (email COLLATE utf8mb4_unicode_ci LIKE ? ESCAPE '!' OR first_name LIKE ? ESCAPE '!'"
        " OR last_name LIKE ? ESCAPE '!'"
        " OR CONCAT_WS(' ', first_name, last_name) LIKE ? ESCAPE '!')";
    base.params = {pattern, pattern, pattern, pattern};
  }
  base.text += " ORDER BY id";
  const std::function<errors::Result<CustomerSummary>(const sql::Row&)> scan = ScanCustomer;
  auto page = utils::pagination::Paginate<CustomerSummary>(p, q, base, scan);
  if (!page) return errors::Fail(page.error());
  if (auto ok = AddGrants(q, page->first); !ok) return errors::Fail(ok.error());
  return Found<CustomerSummary>{std::move(page->first), static_cast<std::uint64_t>(page->second)};
}

errors::Result<std::optional<CustomerSummary>> SelectCustomer(sql::Queryer& q, std::uint64_t id, bool lock) {
  std::string text = std::string(kCustomerColumns) + " AND id = ?";
  if (lock) text += " FOR UPDATE";
  auto rows = q.Query(text, {id});
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return std::optional<CustomerSummary>{};
  auto c = ScanCustomer((*rows)[0]);
  if (!c) return errors::Fail(c.error());
  std::vector<CustomerSummary> one{std::move(*c)};
  if (auto ok = AddGrants(q, one); !ok) return errors::Fail(ok.error());
  return std::optional<CustomerSummary>(std::move(one.front()));
}

errors::Result<void> MigrateAdminGuard(sql::Queryer& q) {
  auto r = q.Exec(
      "CREATE TABLE IF NOT EXISTS `kelvra_admin_guard` ("
      "`id` TINYINT UNSIGNED NOT NULL, "
      "`changes` BIGINT UNSIGNED NOT NULL DEFAULT 0, "
      "PRIMARY KEY (`id`)"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<void> TakeAdminGuard(sql::Queryer& q) {
  // The count always changes, so the row is written (and certified) even when nothing else is.
  auto r = q.Exec(
      "INSERT INTO kelvra_admin_guard (id, changes) VALUES (1, 1) ON DUPLICATE KEY UPDATE changes = changes + 1");
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<std::vector<std::uint64_t>> LockActiveAdministrators(sql::Queryer& q) {
  auto rows = q.Query(
      "SELECT id FROM kelvra_customers WHERE role = 'admin' AND is_active = TRUE AND deleted_at IS NULL"
      " ORDER BY id FOR UPDATE");
  if (!rows) return errors::Fail(rows.error());
  std::vector<std::uint64_t> ids;
  for (const sql::Row& row : *rows) {
    auto id = row.Get<std::uint64_t>(0);
    if (!id) return errors::Fail(id.error());
    ids.push_back(*id);
  }
  return ids;
}

errors::Result<void> UpdateCustomer(sql::Queryer& q, std::uint64_t id, bool isActive, std::string_view role) {
  auto r = q.Exec(
      "UPDATE kelvra_customers SET is_active = ?, role = ?, updated_at = NOW(3) WHERE id = ? AND deleted_at IS NULL",
      {isActive, role, id});
  if (!r) return errors::Fail(r.error());
  return {};
}

errors::Result<void> EndSessions(sql::Queryer& q, std::uint64_t customerID) {
  // Sessions first, as the sign-in code does: a rotation under way then stores no new token.
  for (const char* statement : {"DELETE FROM kelvra_sessions WHERE customer_id = ?",
                                "DELETE FROM kelvra_refresh_tokens WHERE customer_id = ?"}) {
    auto r = q.Exec(statement, {customerID});
    if (!r) return errors::Fail(r.error());
  }
  return {};
}

errors::Result<Found<repoService::Repository>> SelectRepositories(sql::Queryer& q, std::string_view search,
                                                                  const Paging& p) {
  Statement base{"SELECT id, owner_name, name FROM repository", {}};
  if (!search.empty()) {
    const std::string pattern = ContainsPattern(search);
    base.text +=
        " WHERE owner_name LIKE ? ESCAPE '!' OR name LIKE ? ESCAPE '!'"
        " OR CONCAT(owner_name, '/', name) LIKE ? ESCAPE '!'";
    base.params = {pattern, pattern, pattern};
  }
  base.text += " ORDER BY owner_name, name, id";
  const std::function<errors::Result<repoService::Repository>(const sql::Row&)> scan = repoService::ScanRepository;
  auto page = utils::pagination::Paginate<repoService::Repository>(p, q, base, scan);
  if (!page) return errors::Fail(page.error());
  return Found<repoService::Repository>{std::move(page->first), static_cast<std::uint64_t>(page->second)};
}

errors::Result<bool> RepositoryExists(sql::Queryer& q, std::uint64_t repoID) {
  auto rows = q.Query("SELECT 1 FROM repository WHERE id = ?", {repoID});
  if (!rows) return errors::Fail(rows.error());
  return !rows->empty();
}

errors::Result<bool> InsertGrant(sql::Queryer& q, std::uint64_t customerID, std::uint64_t repoID) {
  auto r = q.Exec(
      "INSERT INTO customer_repo_accesses (user_id, repo_id) SELECT ?, ? FROM DUAL WHERE NOT EXISTS"
      " (SELECT 1 FROM customer_repo_accesses WHERE user_id = ? AND repo_id = ?)",
      {customerID, repoID, customerID, repoID});
  if (!r) return errors::Fail(r.error());
  return r->affectedRows > 0;
}

errors::Result<std::uint64_t> DeleteGrant(sql::Queryer& q, std::uint64_t customerID, std::uint64_t repoID) {
  auto r = q.Exec("DELETE FROM customer_repo_accesses WHERE user_id = ? AND repo_id = ?", {customerID, repoID});
  if (!r) return errors::Fail(r.error());
  return r->affectedRows;
}

}  // namespace service::adminService
