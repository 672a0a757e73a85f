#pragma once

// The interface of request code to the database: what Database, Transaction, AsyncPool and
// AsyncTx have in common. Each call is a task; on an event loop it suspends, never blocks, while
// the server works (off a loop, Database runs it in place on the blocking pool).
//
//   auto row = co_await db.QueryRow("SELECT name FROM lang WHERE id = ? AND active = ?", id, true);
//   if (!row) co_return errors::Fail(row.error());
//
// The parameters follow the statement as arguments (each becomes a sql::Value), or come as one
// sql::Params. Write them as arguments rather than as a braced list `{id, true}` inside a
// co_await: g++ 12 cannot compile the list's backing array there. `sqlText` must outlive the
// await (a literal, usually); the parameters are copied into the task. Failures are written to
// the statement log, with the caller's source position, as the blocking calls write them.

#include <async/task.h>

#include <concepts>
#include <source_location>
#include <string_view>
#include <utility>

#include "errors/error.h"
#include "sql/queryer.h"

namespace sql {

// A statement's text and the caller's position in the source (taken where the text is given).
struct Statement {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Statement(const S& sqlText, std::source_location where = std::source_location::current())  // NOLINT
      : text(sqlText), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

class AsyncQueryer {
 public:
  virtual ~AsyncQueryer() = default;

  // Runs a statement and returns all its rows.
  async::Task<errors::Result<Rows>> Query(Statement statement, Params params);
  template <class... A>
  async::Task<errors::Result<Rows>> Query(Statement statement, A&&... args) {
    return Query(statement, Params{Value(std::forward<A>(args))...});
  }

  // The first row; ErrNoRows when there is none.
  async::Task<errors::Result<Row>> QueryRow(Statement statement, Params params);
  template <class... A>
  async::Task<errors::Result<Row>> QueryRow(Statement statement, A&&... args) {
    return QueryRow(statement, Params{Value(std::forward<A>(args))...});
  }

  // Runs a statement for its effect.
  async::Task<errors::Result<ExecResult>> Exec(Statement statement, Params params);
  template <class... A>
  async::Task<errors::Result<ExecResult>> Exec(Statement statement, A&&... args) {
    return Exec(statement, Params{Value(std::forward<A>(args))...});
  }

 protected:
  friend class Database;  // hands its statements to the pool or transaction it holds
  friend class Transaction;
  virtual async::Task<errors::Result<Queryer::Outcome>> Run(std::string_view sqlText, const Params& params) = 0;
};

}  // namespace sql
