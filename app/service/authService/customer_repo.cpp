/*
 * Reads and writes rows of kelvra_customers as model::Customer values. Lookups go through first(),
 * which runs one of the fixed SELECTs and hands the row to scan(); writes turn the customer into
 * parameters with columnValues(). Column order is the contract between the SQL text, scan() and
 * columnValues(): values are matched by position, so a column must be added or moved in all of
 * them together. Lookups and updates skip rows whose deleted_at is set. Times are cut to
 * milliseconds before a write, so the object a caller keeps agrees with the stored row.
 */
#include "service/authService/customer_repo.h"

#include "db/mariadb.h"

#include <sql/rows.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace service::authService {

namespace {

// The order here is the order in which scan() reads: id is index 0, email 1, and so on to
// deleted_at at 20.
#define KELVRA_CUSTOMER_COLUMNS                                                                        \
  "id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, is_active, "  \
  "email_verified, email_verification_token, email_verification_expires, password_reset_token, "     \
  "password_reset_expires, last_password_reset_request, last_login_at, lang, created_at, updated_at, " \
  "deleted_at"

// In this and the other lookups, ORDER BY id makes the pick definite if several live rows match:
// the lowest id wins.
constexpr const char* kSelectByID =
    "SELECT " KELVRA_CUSTOMER_COLUMNS " FROM kelvra_customers WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectByEmail =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE email = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectByVerificationToken =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE email_verification_token = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectByResetToken =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE password_reset_token = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectByProvider =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE provider = ? AND provider_id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";

// Twenty columns and twenty placeholders, without id, which the database assigns and Create()
// reads back.
constexpr const char* kInsert =
    "INSERT INTO kelvra_customers (email, password, first_name, last_name, role, provider, provider_id, "
    "avatar_url, is_active, email_verified, email_verification_token, email_verification_expires, "
    "password_reset_token, password_reset_expires, last_password_reset_request, last_login_at, lang, "
    "created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Takes the twenty values of columnValues() and then the id as the 21st parameter. Setting
// deleted_at through this statement soft-deletes the row, after which it no longer matches the
// WHERE clause.
constexpr const char* kUpdate =
    "UPDATE kelvra_customers SET email = ?, password = ?, first_name = ?, last_name = ?, role = ?, "
    "provider = ?, provider_id = ?, avatar_url = ?, is_active = ?, email_verified = ?, "
    "email_verification_token = ?, email_verification_expires = ?, password_reset_token = ?, "
    "password_reset_expires = ?, last_password_reset_request = ?, last_login_at = ?, lang = ?, "
    "created_at = ?, updated_at = ?, deleted_at = ? WHERE id = ? AND deleted_at IS NULL";

#undef KELVRA_CUSTOMER_COLUMNS

using model::TimePoint;

// The times as the DATETIME(3) columns hold them.
TimePoint toMillis(TimePoint t) { return std::chrono::floor<std::chrono::milliseconds>(t); }
// An absent time stays absent and so remains NULL in the table. Flooring drops the rest instead of
// rounding: 10:00:00.1239 becomes 10:00:00.123.
std::optional<TimePoint> toMillis(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return toMillis(*t);
}

// Nullable text columns read as empty, nullable times as absent, nullable flags as false.
struct Reader {
  // Walks a row from left to right. Each successful or failed read advances i by one, and the
  // first error stays in r and turns the later reads into no-ops, so scan() can read all the
  // fields and check once at the end.
  const sql::Row& row;
  std::size_t i = 0;
  errors::Result<void> r{};

  void text(std::string& out) {
    if (!r) return;
    auto v = row.Get<std::optional<std::string>>(i++);
    if (!v) {
      r = errors::Fail(v.error());
      return;
    }
    out = v->value_or("");
  }
  void time(std::optional<TimePoint>& out) {
    if (!r) return;
    auto v = row.Get<std::optional<TimePoint>>(i++);
    if (!v) {
      r = errors::Fail(v.error());
      return;
    }
    out = *v;
  }
  // For columns the model holds as a plain time: NULL becomes the clock's epoch. The index and any
  // error are handled by the optional overload.
  void time(TimePoint& out) {
    std::optional<TimePoint> t;
    time(t);
    out = t.value_or(TimePoint{});
  }
  void flag(bool& out) {
    if (!r) return;
    auto v = row.Get<std::optional<bool>>(i++);
    if (!v) {
      r = errors::Fail(v.error());
      return;
    }
    out = v->value_or(false);
  }
  void id(std::uint64_t& out) {
    if (!r) return;
    auto v = row.Get<std::uint64_t>(i++);
    if (!v) {
      r = errors::Fail(v.error());
      return;
    }
    out = *v;
  }
};

// The calls must follow the SELECT column list exactly. Swapping two text fields would still
// compile and read without an error, but put the values in the wrong members.
errors::Result<model::Customer> scan(const sql::Row& row) {
  model::Customer c;
  Reader rd{row};
  rd.id(c.ID);
  rd.text(c.Email);
  rd.text(c.Password);
  rd.text(c.FirstName);
  rd.text(c.LastName);
  rd.text(c.Role);
  rd.text(c.Provider);
  rd.text(c.ProviderID);
  rd.text(c.AvatarURL);
  rd.flag(c.IsActive);
  rd.flag(c.EmailVerified);
  rd.text(c.EmailVerificationToken);
  rd.time(c.EmailVerificationExpires);
  rd.text(c.PasswordResetToken);
  rd.time(c.PasswordResetExpires);
  rd.time(c.LastPasswordResetRequest);
  rd.time(c.LastLoginAt);
  rd.text(c.Lang);
  rd.time(c.CreatedAt);
  rd.time(c.UpdatedAt);
  rd.time(c.DeletedAt);
  // One check covers the whole row; a partly filled customer is never returned.
  if (!rd.r) return errors::Fail(rd.r.error());
  return c;
}

// Every column but id, in the order of kInsert and kUpdate.
sql::Params columnValues(const model::Customer& c) {
  return sql::Params{c.Email,
                     c.Password,
                     c.FirstName,
                     c.LastName,
                     c.Role,
                     c.Provider,
                     c.ProviderID,
                     c.AvatarURL,
                     c.IsActive,
                     c.EmailVerified,
                     c.EmailVerificationToken,
                     sql::Value(c.EmailVerificationExpires),
                     c.PasswordResetToken,
                     sql::Value(c.PasswordResetExpires),
                     sql::Value(c.LastPasswordResetRequest),
                     sql::Value(c.LastLoginAt),
                     c.Lang,
                     c.CreatedAt,
                     c.UpdatedAt,
                     sql::Value(c.DeletedAt)};
}

// Must cover each time member that columnValues() writes, or the caller's object would keep digits
// the column drops.
void normaliseTimes(model::Customer& c) {
  c.EmailVerificationExpires = toMillis(c.EmailVerificationExpires);
  c.PasswordResetExpires = toMillis(c.PasswordResetExpires);
  c.LastPasswordResetRequest = toMillis(c.LastPasswordResetRequest);
  c.LastLoginAt = toMillis(c.LastLoginAt);
  c.CreatedAt = toMillis(c.CreatedAt);
  c.UpdatedAt = toMillis(c.UpdatedAt);
  c.DeletedAt = toMillis(c.DeletedAt);
}

}  // namespace

// Shared path of the lookups. The handle is tested before use, since a repository may hold none;
// errors from the query and from scan() reach the caller unchanged.
errors::Result<model::Customer> CustomerRepo::first(std::string_view sqlText, const sql::Params& params) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  auto row = db_->QueryRow(sqlText, params);
  if (!row) return errors::Fail(row.error());
  return scan(*row);
}

errors::Result<model::Customer> CustomerRepo::ByID(std::uint64_t id) const { return first(kSelectByID, {id}); }

errors::Result<model::Customer> CustomerRepo::FirstByEmail(std::string_view email) const {
  return first(kSelectByEmail, {email});
}

// The argument is compared with the column as given, with no hashing here, so the caller passes
// the same form that was stored.
errors::Result<model::Customer> CustomerRepo::FirstByEmailVerificationToken(std::string_view digest) const {
  return first(kSelectByVerificationToken, {digest});
}

errors::Result<model::Customer> CustomerRepo::FirstByPasswordResetToken(std::string_view digest) const {
  return first(kSelectByResetToken, {digest});
}

// Both values must match: the same providerID under another provider is a different customer.
errors::Result<model::Customer> CustomerRepo::FirstByProvider(std::string_view provider,
                                                              std::string_view providerID) const {
  return first(kSelectByProvider, {provider, providerID});
}

// Works on a copy and assigns it to c only after the insert succeeds, so on failure the caller's
// object is untouched. On success c carries the new ID, the filled-in defaults and the stored
// times.
errors::Result<void> CustomerRepo::Create(model::Customer& c) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  model::Customer stored = c;
  if (stored.Role.empty()) stored.Role = model::RoleUser;
  if (stored.Provider.empty()) stored.Provider = model::ProviderLocal;
  // A new row is stored active whatever the caller set; an inactive account takes a later Save().
  if (!stored.IsActive) stored.IsActive = true;
  if (stored.Lang.empty()) stored.Lang = "en";
  // One reading of the clock serves both columns, so CreatedAt equals UpdatedAt on a new row.
  // Values the caller put there are replaced.
  const TimePoint now = toMillis(std::chrono::system_clock::now());
  stored.CreatedAt = now;
  stored.UpdatedAt = now;
  normaliseTimes(stored);

  auto res = db_->Exec(kInsert, columnValues(stored));
  if (!res) return errors::Fail(res.error());
  stored.ID = res->lastInsertId;
  c = std::move(stored);
  return {};
}

// Writes the whole row, not just what changed, so c should come from a lookup or Create(): a
// member left at its default overwrites the stored value, CreatedAt included. As in Create(), c
// changes only on success.
errors::Result<void> CustomerRepo::Save(model::Customer& c) const {
  if (!db_) return errors::Fail(db::ErrNoDatabase);
  model::Customer stored = c;
  stored.UpdatedAt = std::chrono::system_clock::now();
  // Has to come after UpdatedAt is set, because that value is taken from the clock at full
  // precision.
  normaliseTimes(stored);
  auto params = columnValues(stored);
  // The id goes last, for the WHERE clause.
  params.emplace_back(stored.ID);
  auto res = db_->Exec(kUpdate, params);
  if (!res) return errors::Fail(res.error());
  c = std::move(stored);
  return {};
}

}  // namespace service::authService
