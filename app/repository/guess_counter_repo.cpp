/*
 * Counts attempts in one table row per scope and subject, and keeps on the same row the lock that
 * they may lead to. A caller asks LockedUntil first, counts with Hit, and decides from the
 * returned count whether to call Lock; no threshold is kept here. An attempt can be taken back or
 * the whole row cleared. Hit and Lock only ever move expires_at forward, and PruneExpired deletes
 * the rows it has passed.
 */
#include "repository/guess_counter_repo.h"

#include "repository/stored_time.h"

#include <sql/rows.h>

#include <string>

namespace repository {

namespace {

// The primary key allows one row per scope and subject, and it is what sends a repeated kHit into
// its ON DUPLICATE KEY branch. A table that exists is left as it is.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS `kelvra_guess_counters` ("
    "`scope` VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`subject` VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`window_start` DATETIME(3) NOT NULL, "
    "`hits` BIGINT NOT NULL, "
    "`locked_until` DATETIME(3) NULL, "
    "`expires_at` DATETIME(3) NOT NULL, "
    "PRIMARY KEY (`scope`, `subject`), "
    "KEY `idx_kelvra_guess_counters_expires_at` (`expires_at`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// The assignments run left to right, each seeing the ones before: hits looks at the old window
// and lock, then the window moves, then a lock that has lifted goes. A lifted lock starts the
// window anew, so that the failures that locked it do not lock again at the next attempt when the
// lockout is shorter than the window. RETURNING (MariaDB's) gives the row as this statement left
// it: a count read apart would see the hits, clears and take-backs of requests that ran in
// between, or no row.
constexpr const char* kHit =
    "INSERT INTO kelvra_guess_counters (scope, subject, window_start, hits, locked_until, expires_at) "
    "VALUES (?, ?, ?, 1, NULL, ?) ON DUPLICATE KEY UPDATE "
    "hits = IF(window_start <= ? OR locked_until <= VALUES(window_start), 1, hits + 1), "
    "window_start = IF(window_start <= ? OR locked_until <= VALUES(window_start), VALUES(window_start), "
    "window_start), "
    "locked_until = IF(locked_until <= VALUES(window_start), NULL, locked_until), "
    "expires_at = GREATEST(expires_at, VALUES(expires_at)) "
    "RETURNING hits, window_start";
constexpr const char* kUnhit =
    "UPDATE kelvra_guess_counters SET hits = GREATEST(hits - 1, 0) WHERE scope = ? AND subject = ?";
// A lock is never shortened: with one until 12:30, a call for 12:20 keeps 12:30. COALESCE is
// needed because GREATEST gives NULL when an argument is NULL. expires_at moves along so that
// pruning does not remove a row whose lock still runs. Without a row nothing is locked, so Hit
// must come first.
constexpr const char* kLock =
    "UPDATE kelvra_guess_counters SET locked_until = GREATEST(COALESCE(locked_until, ?), ?), "
    "expires_at = GREATEST(expires_at, ?) WHERE scope = ? AND subject = ?";
constexpr const char* kClear = "DELETE FROM kelvra_guess_counters WHERE scope = ? AND subject = ?";
constexpr const char* kPrune = "DELETE FROM kelvra_guess_counters WHERE expires_at < ? ORDER BY expires_at LIMIT ?";

using model::TimePoint;

}  // namespace

async::Task<errors::Result<void>> GuessCounterRepo::Migrate() const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(kCreateTable); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<std::optional<TimePoint>>> GuessCounterRepo::LockedUntil(
    const std::vector<GuessCounterKey>& keys, TimePoint now) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  // Without keys the condition would end in an empty pair of brackets, which is not valid SQL.
  if (keys.empty()) co_return std::optional<TimePoint>{};
  std::string text = "SELECT MAX(locked_until) FROM kelvra_guess_counters WHERE locked_until > ? AND (";
  sql::Params params{ToMillis(now)};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    text += i == 0 ? "(scope = ? AND subject = ?)" : " OR (scope = ? AND subject = ?)";
    params.emplace_back(keys[i].Scope);
    params.emplace_back(keys[i].Subject);
  }
  text += ")";
  // MAX over no matching rows still gives one row, holding NULL, so "not locked" arrives as an
  // empty optional and not as a missing row.
  auto row = co_await (*db)->QueryRow(text, std::move(params));
  if (!row) co_return errors::Fail(row.error());
  auto until = row->Get<std::optional<TimePoint>>(0);
  if (!until) co_return errors::Fail(until.error());
  co_return *until;
}

async::Task<errors::Result<GuessCount>> GuessCounterRepo::Hit(const GuessCounterKey& key, TimePoint now,
                                                              TimePoint::duration window) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  const TimePoint at = ToMillis(now);
  // A window that began at or before this moment is over. With a window of 15 minutes, a hit at
  // 12:20 gives 12:05: a window begun at 12:00 restarts with a count of 1, while one begun at
  // 12:10 goes on counting.
  const TimePoint windowEndedBy = ToMillis(now - window);
  auto row =
      co_await (*db)->QueryRow(kHit, key.Scope, key.Subject, at, ToMillis(now + window), windowEndedBy, windowEndedBy);
  if (!row) co_return errors::Fail(row.error());
  GuessCount count;
  if (auto r = row->Scan(count.Hits, count.WindowStart); !r) co_return errors::Fail(r.error());
  co_return count;
}

// Reports only whether the statement ran; a key without a row counts as success too.
async::Task<errors::Result<void>> GuessCounterRepo::Run(std::string_view sqlText, sql::Params params) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  if (auto r = co_await (*db)->Exec(sqlText, std::move(params)); !r) co_return errors::Fail(r.error());
  co_return errors::Result<void>{};
}

async::Task<errors::Result<void>> GuessCounterRepo::Unhit(const GuessCounterKey& key) const {
  return Run(kUnhit, sql::Params{key.Scope, key.Subject});
}

async::Task<errors::Result<void>> GuessCounterRepo::Lock(const GuessCounterKey& key, TimePoint until) const {
  const TimePoint t = ToMillis(until);
  return Run(kLock, sql::Params{t, t, t, key.Scope, key.Subject});
}

async::Task<errors::Result<void>> GuessCounterRepo::Clear(const GuessCounterKey& key) const {
  return Run(kClear, sql::Params{key.Scope, key.Subject});
}

// The limit bounds the work of one statement, oldest expiry first; a result equal to it means that
// more expired rows may be left.
async::Task<errors::Result<std::uint64_t>> GuessCounterRepo::PruneExpired(TimePoint now, std::uint64_t limit) const {
  auto db = db_.Get();
  if (!db) co_return errors::Fail(db.error());
  auto r = co_await (*db)->Exec(kPrune, ToMillis(now), limit);
  if (!r) co_return errors::Fail(r.error());
  co_return r->affectedRows;
}

}  // namespace repository
