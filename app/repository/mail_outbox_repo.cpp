/*
 * Holds the SQL of the mail outbox and the rules by which a row changes hands. Add inserts a row,
 * Claim reads and stamps due rows inside one transaction, and Delete, Retry and MarkFailed go
 * through Settle, which tells from the affected row count whether the claim still held. Times pass
 * through ToMillis before they are bound, since the columns keep three decimals. Migrate has to
 * come first on a database without the table.
 */
#include "repository/mail_outbox_repo.h"

#include "db/transaction.h"
#include "repository/stored_time.h"

#include <sql/async_queryer.h>
#include <sql/rows.h>

#include <string>

namespace repository {

namespace {

// The index serves the claim query: state is matched by equality, then due_at gives both the range
// and the order.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `kelvra_mail_outbox` ("
    "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "`message` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`recipient` TEXT NOT NULL, "
    "`subject` TEXT NOT NULL, "
    "`body` MEDIUMTEXT NOT NULL, "
    "`request_id` VARBINARY(255) NOT NULL DEFAULT '', "
    "`state` VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL DEFAULT 'queued', "
    "`attempts` INT UNSIGNED NOT NULL DEFAULT 0, "
    "`claim` BIGINT UNSIGNED NULL, "
    "`created_at` DATETIME(3) NOT NULL, "
    "`due_at` DATETIME(3) NOT NULL, "
    "PRIMARY KEY (`id`), "
    "KEY `idx_kelvra_mail_outbox_state_due_at` (`state`, `due_at`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// The token is sealed into the body now; a table made before keeps no column that holds it.
constexpr const char* kDropSecret = "ALTER TABLE `kelvra_mail_outbox` DROP COLUMN IF EXISTS `secret`";
// Names neither state, attempts nor claim: the column defaults make a new row queued, with no
// attempts and no claimer.
constexpr const char* kAdd =
    "INSERT INTO kelvra_mail_outbox (message, recipient, subject, body, request_id, created_at, due_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// SKIP LOCKED: two senders claiming at once each take other rows instead of queueing behind the
// other's locks; the lease written in the same transaction keeps the rows from the next claim.
constexpr const char* kDue =
    "SELECT id, message, recipient, subject, body, request_id, attempts, created_at FROM kelvra_mail_outbox "
    "WHERE state = 'queued' AND due_at <= ? ORDER BY due_at, id LIMIT ? FOR UPDATE SKIP LOCKED";
// Needs no check of state or claim, because the row is still locked by the select of the same
// transaction. It overwrites the number of a claimer whose lease ran out.
constexpr const char* kTake = "UPDATE kelvra_mail_outbox SET due_at = ?, claim = ? WHERE id = ?";
// A comparison with NULL never matches, so a row whose claim was cleared cannot be settled until
// it is claimed again.
constexpr const char* kDelete = "DELETE FROM kelvra_mail_outbox WHERE id = ? AND claim = ?";
// Clearing the claim makes a repeated call by the same claimer match nothing, so one failed
// sending raises attempts only once.
constexpr const char* kRetry =
    "UPDATE kelvra_mail_outbox SET due_at = ?, attempts = attempts + 1, claim = NULL WHERE id = ? AND claim = ?";
// The body holds the link's token, sealed: a mail given up keeps no body.
constexpr const char* kFail =
    "UPDATE kelvra_mail_outbox SET state = 'failed', body = '', claim = NULL WHERE id = ? AND claim = ?";
// Claimed mails and those waiting for a later retry are counted too, since both stay in state
// 'queued'.
constexpr const char* kCountQueued = "SELECT COUNT(*) FROM kelvra_mail_outbox WHERE state = 'queued'";

// The request id is whatever the client sent; the column takes its first 255 octets.
constexpr std::size_t kMaxRequestID = 255;

using model::OutboxMail;
using model::TimePoint;

}  // namespace

// The table must exist before it can be altered. Both statements tolerate work already done, so
// this can run at every start.
async::Task<errors::Result<void>> MailOutboxRepo::Migrate() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kCreateTable); !r) co_return errors::Fail(r.error());
  if (auto r = co_await (*db)->Exec(kDropSecret); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::uint64_t>> MailOutboxRepo::Add(const OutboxMail& mail, TimePoint now) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const TimePoint at = ToMillis(now);
  // Cuts by octets: an id of 300 keeps its first 255, a shorter one is stored whole.
  const std::string requestID = mail.RequestID.substr(0, kMaxRequestID);
  auto r = co_await (*db)->Exec(kAdd, mail.Message, mail.Recipient, mail.Subject, mail.Body, requestID, at, at);
  if (!r) co_return errors::Fail(r.error());
  co_return r->lastInsertId;
}

// The lease is nothing but a later due_at. With now 12:00 and leaseUntil 12:05, a claim at 12:01
// no longer finds the mail, while one at 12:05 does if it was not settled. Attempts is returned
// unchanged, as claiming does not count as an attempt.
async::Task<errors::Result<std::vector<OutboxMail>>> MailOutboxRepo::Claim(TimePoint now, TimePoint leaseUntil,
                                                                           std::uint64_t claim,
                                                                           std::uint64_t limit) const {
  const TimePoint at = ToMillis(now);
  const TimePoint lease = ToMillis(leaseUntil);
  // The lambda captures by reference. That holds because this coroutine awaits the transaction, so
  // its frame outlives every use of at, lease, claim and limit.
  co_return co_await db::InTransaction(
      db_, [&](sql::AsyncQueryer& tx) -> async::Task<errors::Result<std::vector<OutboxMail>>> {
        auto rows = co_await tx.Query(kDue, at, limit);
        if (!rows) co_return errors::Fail(rows.error());
        std::vector<OutboxMail> mails;
        mails.reserve(rows->size());
        for (const sql::Row& row : *rows) {
          OutboxMail mail;
          if (auto r = row.Scan(mail.ID, mail.Message, mail.Recipient, mail.Subject, mail.Body, mail.RequestID,
                                mail.Attempts, mail.CreatedAt);
              !r) {
            co_return errors::Fail(r.error());
          }
          auto taken = co_await tx.Exec(kTake, lease, claim, mail.ID);
          if (!taken) co_return errors::Fail(taken.error());
          // A write that did not land means the transaction was aborted under it.
          if (taken->affectedRows != 1) co_return errors::Fail(sql::ErrRolledBack);
          mails.push_back(std::move(mail));
        }
        co_return mails;
      });
}

// The statement carries id and claim in its WHERE clause, and id is the primary key, so the count
// is 1 or 0. Zero gives false, not an error. `sqlText` is a view and must outlive the task; the
// callers pass constants.
async::Task<errors::Result<bool>> MailOutboxRepo::Settle(std::string_view sqlText, sql::Params params) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(sqlText, std::move(params));
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows == 1;
}

async::Task<errors::Result<bool>> MailOutboxRepo::Delete(std::uint64_t id, std::uint64_t claim) const {
  return Settle(kDelete, sql::Params{id, claim});
}

// The parameters follow the placeholders of kRetry: the new due time comes first, then id and
// claim.
async::Task<errors::Result<bool>> MailOutboxRepo::Retry(std::uint64_t id, std::uint64_t claim, TimePoint due) const {
  return Settle(kRetry, sql::Params{ToMillis(due), id, claim});
}

async::Task<errors::Result<bool>> MailOutboxRepo::MarkFailed(std::uint64_t id, std::uint64_t claim) const {
  return Settle(kFail, sql::Params{id, claim});
}

async::Task<errors::Result<std::uint64_t>> MailOutboxRepo::CountQueued() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto row = co_await (*db)->QueryRow(kCountQueued);
  if (!row) co_return errors::Fail(row.error());
  auto count = row->Get<std::uint64_t>(0);
  if (!count) co_return errors::Fail(count.error());
  co_return *count;
}

}  // namespace repository
