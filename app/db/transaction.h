#pragma once

// A unit of work in one transaction on a handle's database, with the rules every change that
// spans several statements needs:
//
//   auto made = co_await db::InTransaction(handle, [&](sql::AsyncQueryer& tx) -> async::Task<errors::Result<T>> {
//     ... statements on tx ...
//   });
//
// - The transaction runs on the awaitable pool on an io thread, on the blocking one elsewhere
//   (sql::Database::Begin); it commits when the attempt succeeds and rolls back when it fails.
// - A transaction the server rolled back whole (sql::ErrRolledBack: a deadlock; on a Galera
//   cluster a conflict with a change committed through another node, which shows at COMMIT) left
//   nothing behind, so the attempt runs again from its start, kTransactionAttempts times in all.
// - A Galera node may abort a transaction under a prepared statement without a word: writes then
//   do nothing and the commit commits nothing. An attempt that reads back its own writes and
//   misses them returns sql::ErrRolledBack, and runs again like any transaction rolled back whole.
//
// The attempt may run more than once: it must do nothing outside the transaction that it would
// not do again. Like every task here it is awaited at once, so `handle` and `attempt` may be
// temporaries.

#include "db/repo_handle.h"

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>
#include <sql/database.h>
#include <sql/errors.h>

#include <type_traits>
#include <utility>

namespace db {

inline constexpr int kTransactionAttempts = 3;

// Whether a transaction that failed with `err` may run again from its start.
inline bool TransactionMayRunAgain(const errors::Error& err) { return errors::Is(err, sql::ErrRolledBack); }

// Failures of the transaction itself, as they are.
struct Unchanged {
  errors::Error operator()(const errors::Error& err) const { return err; }
};

namespace detail {

template <class Attempt>
using AttemptTask = std::invoke_result_t<Attempt&, sql::AsyncQueryer&>;

template <class Attempt, class OwnFailure>
AttemptTask<Attempt> OneTransaction(sql::Database& database, Attempt& attempt, const OwnFailure& ownFailure) {
  auto tx = co_await database.Begin();
  if (!tx) co_return errors::Fail(ownFailure(tx.error()));
  auto done = co_await attempt(*tx);
  if (!done) {
    (void)co_await tx->Rollback();
    co_return done;
  }
  if (auto committed = co_await tx->Commit(); !committed) co_return errors::Fail(ownFailure(committed.error()));
  co_return done;
}

}  // namespace detail

// Runs `attempt` in a transaction on `handle`'s database, as above. Returns the last attempt's
// result; failures of the transaction itself (no database, BEGIN, COMMIT) pass through
// `ownFailure` first, e.g. to wrap them as the caller reports database errors, while the
// attempt's own failures come back as they are.
template <class Attempt, class OwnFailure = Unchanged>
detail::AttemptTask<Attempt> InTransaction(const RepoHandle& handle, Attempt&& attempt, OwnFailure ownFailure = {}) {
  auto database = handle.Get();
  if (!database) co_return errors::Fail(ownFailure(database.error()));
  for (int made = 1;; ++made) {
    auto done = co_await detail::OneTransaction(**database, attempt, ownFailure);
    if (done || made >= kTransactionAttempts || !TransactionMayRunAgain(done.error())) co_return done;
  }
}

}  // namespace db
