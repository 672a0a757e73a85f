/*
 * Runs the statements over kelvra_customers and turns rows into model::Customer values. Apart from
 * ByIDWithSession, a lookup hands a fixed statement and its values to First, which has Scan read
 * the row column by column through Reader. A change to an existing row goes through Update, which
 * tells whether a row was affected; several WHERE clauses repeat the state the caller saw, so the
 * database settles races. Values are bound by position, so a statement and its parameter list must
 * change together.
 */
#include "repository/customer_repo.h"

#include "repository/stored_time.h"

#include <sql/rows.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace repository {

namespace {

// The 25 columns in the order Scan reads them, as a macro so that the compiler joins them with the
// literals around them. A column added here needs its read at the same place in Scan; swapping two
// text columns would still compile and scan, but fill the wrong members.
#define KELVRA_CUSTOMER_COLUMNS                                                                        \
  "id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, is_active, "   \
  "email_verified, email_verification_token, email_verification_expires, password_reset_token, "       \
  "password_reset_expires, last_password_reset_request, last_login_at, lang, created_at, updated_at, " \
  "deleted_at, time_zone, pending_email, email_change_token, email_change_expires"

constexpr const char* kSelectByID =
    "SELECT " KELVRA_CUSTOMER_COLUMNS " FROM kelvra_customers WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
// The EXISTS column follows the customer's own, so Scan reads this row like any other. The
// subquery also demands that the session belongs to this customer: with another customer's session
// id the row still comes back, with 0. The placeholders run session id, time, customer id.
constexpr const char* kSelectByIDWithSession =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    ", EXISTS (SELECT 1 FROM kelvra_sessions s WHERE s.id = ? "
    "AND s.customer_id = kelvra_customers.id AND s.expires_at > ?) "
    "FROM kelvra_customers WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
// Addresses compare byte for byte, trailing blanks included (a NO PAD binary collation), whatever
// collation an older table gave the column.
constexpr const char* kSelectByEmail =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE email = ? COLLATE utf8mb4_nopad_bin AND deleted_at IS NULL ORDER BY id LIMIT 1";
// The one lookup that keeps soft-deleted rows: such a row still holds its address and would make
// an insert fail as a duplicate. With several matches the lowest id wins, deleted or not.
constexpr const char* kSelectByEmailEvenDeleted =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE email = ? COLLATE utf8mb4_nopad_bin ORDER BY id LIMIT 1";
constexpr const char* kSelectByVerificationToken =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE email_verification_token = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectByResetToken =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE password_reset_token = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
constexpr const char* kSelectByProvider =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE provider = ? AND provider_id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";

// Twenty placeholders, filled by ColumnValues in this order. time_zone and the three columns of a
// pending e-mail change are not named, so a new row gets their column defaults.
constexpr const char* kInsert =
    "INSERT INTO kelvra_customers (email, password, first_name, last_name, role, provider, provider_id, "
    "avatar_url, is_active, email_verified, email_verification_token, email_verification_expires, "
    "password_reset_token, password_reset_expires, last_password_reset_request, last_login_at, lang, "
    "created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kRecordLogin =
    "UPDATE kelvra_customers SET last_login_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr const char* kSetAvatarURL =
    "UPDATE kelvra_customers SET avatar_url = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL";
// One flag is bound three times, once for each IF. When true, the password and the verification
// token become empty and the expiry NULL; when false, each column is assigned its own value and so
// stays as it was.
constexpr const char* kLinkGoogle =
    "UPDATE kelvra_customers SET provider = 'google', provider_id = ?, avatar_url = ?, email_verified = TRUE, "
    "password = IF(?, '', password), email_verification_token = IF(?, '', email_verification_token), "
    "email_verification_expires = IF(?, NULL, email_verification_expires), updated_at = ? "
    "WHERE id = ? AND deleted_at IS NULL";
// The token in the WHERE clause lets a pending link work once: the first request clears it, so a
// second one with the same digest matches no row and gets false, even if both had looked the
// customer up beforehand.
constexpr const char* kConsumeVerificationToken =
    "UPDATE kelvra_customers SET email_verified = TRUE, email_verification_token = '', "
    "email_verification_expires = NULL, updated_at = ? "
    "WHERE id = ? AND email_verification_token = ? AND deleted_at IS NULL";
// Account state and the pause between requests are checked in the update itself. Say the caller
// allows one request a minute and the last was at 12:00:00: a request at 12:00:30 passes 11:59:30
// as requestedBefore, 12:00:00 is later than that, and no row changes. Of two simultaneous
// requests the second sees the time the first stored and is refused as well. NULL means no request
// yet and passes.
constexpr const char* kStoreResetToken =
    "UPDATE kelvra_customers SET password_reset_token = ?, password_reset_expires = ?, "
    "last_password_reset_request = ?, updated_at = ? "
    "WHERE id = ? AND is_active = TRUE AND email_verified = TRUE AND provider = 'local' "
    "AND (last_password_reset_request IS NULL OR last_password_reset_request <= ?) AND deleted_at IS NULL";
constexpr const char* kConsumeResetToken =
    "UPDATE kelvra_customers SET password = ?, password_reset_token = '', password_reset_expires = NULL, "
    "updated_at = ? WHERE id = ? AND password_reset_token = ? AND deleted_at IS NULL";
constexpr const char* kReplaceUnverified =
    "UPDATE kelvra_customers SET password = ?, first_name = ?, last_name = ?, lang = ?, role = 'user', "
    "email_verification_token = ?, email_verification_expires = ?, password_reset_token = '', "
    "password_reset_expires = NULL, updated_at = ? "
    "WHERE id = ? AND email_verification_token = ? AND email_verified = FALSE AND provider = 'local' "
    "AND deleted_at IS NULL";

constexpr const char* kSelectByEmailChangeToken =
    "SELECT " KELVRA_CUSTOMER_COLUMNS
    " FROM kelvra_customers WHERE email_change_token = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";

// Each member takes two placeholders, a flag and a value: IF(1, 'Ann', first_name) writes the
// name, IF(0, '', first_name) keeps the column. So an empty value with its flag set differs from a
// member left out. An empty time zone is stored as NULL, which Reader turns back into an empty
// string.
constexpr const char* kUpdateProfile =
    "UPDATE kelvra_customers SET first_name = IF(?, ?, first_name), last_name = IF(?, ?, last_name), "
    "lang = IF(?, ?, lang), time_zone = IF(?, NULLIF(?, ''), time_zone), updated_at = ? "
    "WHERE id = ? AND deleted_at IS NULL";
// Of two changes that both checked the same old password only the first takes effect: once it has
// stored a different hash, the second matches no row. The reset token goes too, so a reset
// requested earlier cannot replace the new password.
constexpr const char* kChangePassword =
    "UPDATE kelvra_customers SET password = ?, password_reset_token = '', password_reset_expires = NULL, "
    "updated_at = ? WHERE id = ? AND password = ? AND deleted_at IS NULL";
constexpr const char* kStoreEmailChange =
    "UPDATE kelvra_customers SET pending_email = ?, email_change_token = ?, email_change_expires = ?, "
    "updated_at = ? WHERE id = ? AND deleted_at IS NULL";
// The order of assignments matters: MariaDB runs them left to right, so the address must be copied
// before pending_email is set to NULL, or email would be assigned NULL. The expiry is compared
// strictly: a link that expires at 12:00:00.000 no longer works at that instant. Clearing the
// reset token ends a reset begun under the old address.
constexpr const char* kConfirmEmailChange =
    "UPDATE kelvra_customers SET email = pending_email, email_verified = TRUE, pending_email = NULL, "
    "email_change_token = '', email_change_expires = NULL, password_reset_token = '', "
    "password_reset_expires = NULL, updated_at = ? "
    "WHERE id = ? AND email_change_token = ? AND email_change_expires > ? AND pending_email IS NOT NULL "
    "AND deleted_at IS NULL";

#undef KELVRA_CUSTOMER_COLUMNS

using model::TimePoint;

TimePoint NowMillis() { return ToMillis(std::chrono::system_clock::now()); }

// Nullable text columns read as empty, nullable times as absent, nullable flags as false.
struct Reader {
  const sql::Row& row;
  // The next column. Each read takes it and moves on, so the calls must come in column order and
  // none may be left out.
  std::size_t i = 0;
  // The first failure; later reads are skipped. (An optional rather than Result<void>: g++ 12
  // warns, wrongly, that an assigned Result<void> may be read uninitialized.)
  std::optional<errors::Error> failure{};

  void Text(std::string& out) {
    if (failure) return;
    auto v = row.Get<std::optional<std::string>>(i++);
    if (!v) {
      failure = v.error();
      return;
    }
    out = v->value_or("");
  }
  void Time(std::optional<TimePoint>& out) {
    if (failure) return;
    auto v = row.Get<std::optional<TimePoint>>(i++);
    if (!v) {
      failure = v.error();
      return;
    }
    out = *v;
  }
  // For times the model holds as plain values: NULL, or a read skipped after a failure, gives the
  // default TimePoint. Scan discards the customer after a failure, so the second case does not get
  // out.
  void Time(TimePoint& out) {
    std::optional<TimePoint> t;
    Time(t);
    out = t.value_or(TimePoint{});
  }
  void Flag(bool& out) {
    if (failure) return;
    auto v = row.Get<std::optional<bool>>(i++);
    if (!v) {
      failure = v.error();
      return;
    }
    out = v->value_or(false);
  }
  void Id(std::uint64_t& out) {
    if (failure) return;
    auto v = row.Get<std::uint64_t>(i++);
    if (!v) {
      failure = v.error();
      return;
    }
    out = *v;
  }
};

// Expects a row selected with the shared column list. One check at the end is enough because
// Reader skips every read after the first error; a customer filled halfway is not returned.
errors::Result<model::Customer> Scan(const sql::Row& row) {
  model::Customer c;
  Reader rd{.row = row};
  rd.Id(c.ID);
  rd.Text(c.Email);
  rd.Text(c.Password);
  rd.Text(c.FirstName);
  rd.Text(c.LastName);
  rd.Text(c.Role);
  rd.Text(c.Provider);
  rd.Text(c.ProviderID);
  rd.Text(c.AvatarURL);
  rd.Flag(c.IsActive);
  rd.Flag(c.EmailVerified);
  rd.Text(c.EmailVerificationToken);
  rd.Time(c.EmailVerificationExpires);
  rd.Text(c.PasswordResetToken);
  rd.Time(c.PasswordResetExpires);
  rd.Time(c.LastPasswordResetRequest);
  rd.Time(c.LastLoginAt);
  rd.Text(c.Lang);
  rd.Time(c.CreatedAt);
  rd.Time(c.UpdatedAt);
  rd.Time(c.DeletedAt);
  rd.Text(c.TimeZone);
  rd.Text(c.PendingEmail);
  rd.Text(c.EmailChangeToken);
  rd.Time(c.EmailChangeExpires);
  if (rd.failure) return errors::Fail(*rd.failure);
  return c;
}

// Every column but id, in the order of kInsert.
sql::Params ColumnValues(const model::Customer& c) {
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

// Brings the times to stored precision, so that what Create hands back agrees with the row.
// EmailChangeExpires is left alone, as the insert does not write it.
void NormaliseTimes(model::Customer& c) {
  c.EmailVerificationExpires = ToMillis(c.EmailVerificationExpires);
  c.PasswordResetExpires = ToMillis(c.PasswordResetExpires);
  c.LastPasswordResetRequest = ToMillis(c.LastPasswordResetRequest);
  c.LastLoginAt = ToMillis(c.LastLoginAt);
  c.CreatedAt = ToMillis(c.CreatedAt);
  c.UpdatedAt = ToMillis(c.UpdatedAt);
  c.DeletedAt = ToMillis(c.DeletedAt);
}

}  // namespace

// The statement is only a view and must stay valid until the task is done, as the constants above
// do. A missing row comes back as QueryRow's own error, passed on unchanged.
async::Task<errors::Result<model::Customer>> CustomerRepo::First(std::string_view sqlText, sql::Params params) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(sqlText, std::move(params));
  if (!row) co_return errors::Fail(row.error());
  co_return Scan(*row);
}

async::Task<errors::Result<model::Customer>> CustomerRepo::ByID(std::uint64_t id) const {
  return First(kSelectByID, sql::Params{id});
}

async::Task<errors::Result<std::pair<model::Customer, bool>>> CustomerRepo::ByIDWithSession(std::uint64_t id,
                                                                                            std::uint64_t sessionID,
                                                                                            TimePoint now) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kSelectByIDWithSession, sessionID, ToMillis(now), id);
  if (!row) co_return errors::Fail(row.error());
  auto customer = Scan(*row);
  if (!customer) co_return errors::Fail(customer.error());
  // EXISTS yields 1 or 0 as the last column. With 25 customer columns the row has 26 and this
  // reads index 25; counting from the end keeps it right when the shared list grows.
  auto live = row->Get<std::int64_t>(row->size() - 1);
  if (!live) co_return errors::Fail(live.error());
  co_return std::pair<model::Customer, bool>{std::move(*customer), *live != 0};
}

async::Task<errors::Result<model::Customer>> CustomerRepo::FirstByEmail(std::string_view email) const {
  return First(kSelectByEmail, sql::Params{email});
}

async::Task<errors::Result<model::Customer>> CustomerRepo::FirstByEmailEvenDeleted(std::string_view email) const {
  return First(kSelectByEmailEvenDeleted, sql::Params{email});
}

async::Task<errors::Result<model::Customer>> CustomerRepo::FirstByEmailVerificationToken(
    std::string_view digest) const {
  return First(kSelectByVerificationToken, sql::Params{digest});
}

async::Task<errors::Result<model::Customer>> CustomerRepo::FirstByPasswordResetToken(std::string_view digest) const {
  return First(kSelectByResetToken, sql::Params{digest});
}

async::Task<errors::Result<model::Customer>> CustomerRepo::FirstByProvider(std::string_view provider,
                                                                           std::string_view providerID) const {
  return First(kSelectByProvider, sql::Params{provider, providerID});
}

// Works on a copy, so a failed insert leaves the caller's customer as it was; only after success
// does the copy, with its new id, replace it.
async::Task<errors::Result<void>> CustomerRepo::Create(model::Customer& c) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  model::Customer stored = c;
  if (stored.Role.empty()) stored.Role = model::kRoleUser;
  if (stored.Provider.empty()) stored.Provider = model::kProviderLocal;
  if (!stored.IsActive) stored.IsActive = true;
  if (stored.Lang.empty()) stored.Lang = "en";
  const TimePoint now = NowMillis();
  stored.CreatedAt = now;
  stored.UpdatedAt = now;
  NormaliseTimes(stored);

  auto res = co_await (*db)->Exec(kInsert, ColumnValues(stored));
  if (!res) co_return errors::Fail(res.error());
  stored.ID = res->lastInsertId;
  c = std::move(stored);
  co_return errors::Result<void>{};
}

// False covers a missing row, a soft-deleted one and a condition that no longer holds; a caller
// that must tell them apart has to look the customer up again.
async::Task<errors::Result<bool>> CustomerRepo::Update(std::string_view sqlText, sql::Params params) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto res = co_await (*db)->Exec(sqlText, std::move(params));
  if (!res) co_return errors::Fail(res.error());
  co_return res->affectedRows > 0;
}

// The outcome is discarded, so a failed write does not fail the caller, who is not told of it
// either.
async::Task<void> CustomerRepo::RecordLogin(std::uint64_t id, TimePoint at) const {
  sql::Params params{ToMillis(at), NowMillis(), id};
  (void)co_await Update(kRecordLogin, std::move(params));
}

async::Task<void> CustomerRepo::SetAvatarURL(std::uint64_t id, std::string_view avatarURL) const {
  sql::Params params{avatarURL, NowMillis(), id};
  (void)co_await Update(kSetAvatarURL, std::move(params));
}

// The bool from Update is not passed on: success means that the statement ran, also when no live
// row had this id.
async::Task<errors::Result<void>> CustomerRepo::LinkGoogle(std::uint64_t id, std::string_view providerID,
                                                           std::string_view avatarURL, bool dropLocalSecrets) const {
  sql::Params params{providerID, avatarURL, dropLocalSecrets, dropLocalSecrets, dropLocalSecrets, NowMillis(), id};
  auto res = co_await Update(kLinkGoogle, std::move(params));
  if (!res) co_return errors::Fail(res.error());
  co_return errors::Result<void>{};
}

// Not a coroutine itself: the parameters, the clock reading among them, are made at the call, and
// Update's task is returned for the caller to await.
async::Task<errors::Result<bool>> CustomerRepo::ConsumeVerificationToken(std::uint64_t id,
                                                                         std::string_view digest) const {
  return Update(kConsumeVerificationToken, sql::Params{NowMillis(), id, digest});
}

async::Task<errors::Result<bool>> CustomerRepo::StoreResetToken(std::uint64_t id, std::string_view digest,
                                                                TimePoint expires, TimePoint requestedAt,
                                                                TimePoint requestedBefore) const {
  return Update(kStoreResetToken, sql::Params{digest, ToMillis(expires), ToMillis(requestedAt), NowMillis(), id,
                                              ToMillis(requestedBefore)});
}

async::Task<errors::Result<bool>> CustomerRepo::ConsumeResetToken(std::uint64_t id, std::string_view digest,
                                                                  std::string_view passwordHash) const {
  return Update(kConsumeResetToken, sql::Params{passwordHash, NowMillis(), id, digest});
}

async::Task<errors::Result<bool>> CustomerRepo::ReplaceUnverified(const model::Customer& c,
                                                                  std::string_view oldDigest) const {
  return Update(kReplaceUnverified,
                sql::Params{c.Password, c.FirstName, c.LastName, c.Lang.empty() ? std::string("en") : c.Lang,
                            c.EmailVerificationToken, sql::Value(ToMillis(c.EmailVerificationExpires)), NowMillis(),
                            c.ID, oldDigest});
}

async::Task<errors::Result<bool>> CustomerRepo::UpdateProfile(std::uint64_t id,
                                                              const model::ProfileChange& change) const {
  const auto member = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
  sql::Params params{change.FirstName.has_value(),
                     member(change.FirstName),
                     change.LastName.has_value(),
                     member(change.LastName),
                     change.Lang.has_value(),
                     member(change.Lang),
                     change.TimeZone.has_value(),
                     member(change.TimeZone),
                     NowMillis(),
                     id};
  return Update(kUpdateProfile, std::move(params));
}

async::Task<errors::Result<bool>> CustomerRepo::ChangePassword(std::uint64_t id, std::string_view oldHash,
                                                               std::string_view newHash) const {
  return Update(kChangePassword, sql::Params{newHash, NowMillis(), id, oldHash});
}

async::Task<errors::Result<bool>> CustomerRepo::StoreEmailChange(std::uint64_t id, std::string_view newEmail,
                                                                 std::string_view digest, TimePoint expires) const {
  return Update(kStoreEmailChange, sql::Params{newEmail, digest, ToMillis(expires), NowMillis(), id});
}

async::Task<errors::Result<model::Customer>> CustomerRepo::FirstByEmailChangeToken(std::string_view digest) const {
  return First(kSelectByEmailChangeToken, sql::Params{digest});
}

// Two times are bound: the clock for updated_at and the caller's now for the expiry check, so the
// link is judged by the moment the caller chose.
async::Task<errors::Result<bool>> CustomerRepo::ConfirmEmailChange(std::uint64_t id, std::string_view digest,
                                                                   TimePoint now) const {
  return Update(kConfirmEmailChange, sql::Params{NowMillis(), id, digest, ToMillis(now)});
}

}  // namespace repository
