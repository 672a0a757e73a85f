#pragma once

// The rows of one query read a few hundred at a time, for results too large to hold in memory
// (an export).
//
//   auto cursor = co_await db.OpenCursor("SELECT id, name FROM issue WHERE repo_id = ?", repo);
//   if (!cursor) co_return errors::Fail(cursor.error());
//   for (;;) {
//     auto rows = co_await cursor->Next();
//     if (!rows) co_return errors::Fail(rows.error());
//     if (rows->empty()) break;  // the last row was read
//     for (const sql::Row& row : *rows) ...
//   }
//
// Rows come by the fetch rather than one by one: nearly every row is at hand already, and a task
// awaited for each would, without optimisation (g++ then makes no jump of the resumption), use up
// the stack over a few hundred thousand rows.
//
// On an event loop the statement runs on a connection of the loop's awaitable pool as a read-only
// server-side cursor: the server keeps the result and sends a few hundred rows at each fetch, so
// a reader that is slow to ask for more never leaves the server blocked mid-write, and ending
// early is one short exchange rather than reading the rest. The connection is held from
// OpenCursor until the cursor ends: after the last row, after an error, at Close, or when the
// cursor is destroyed unfinished (then the connection is closed, which ends the statement on the
// server). A statement that could not start may be tried again as Query's are; once a row was
// handed out, never. Off a loop (or on a handle without an awaitable pool) the statement runs as
// Query does and its rows are handed out one by one from memory.
//
// A cursor is used by one task at a time, on the loop that opened it. Failures go to the statement
// log as Query's do, with the position of the OpenCursor call.

#include <async/task.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "sql/rows.h"

namespace sql {

namespace detail {
class CursorSource;
}

class Cursor {
 public:
  explicit Cursor(std::unique_ptr<detail::CursorSource> source);
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // The next rows, at most a few hundred (one fetch of the server's); none after the last one.
  // After the end or an error the statement is over and every further call gives none.
  async::Task<errors::Result<std::vector<Row>>> Next();
  // Ends the statement before its last row; the connection goes back to its pool (or is closed
  // when the server does not confirm the end). Nothing to do after the end.
  async::Task<void> Close();
  // The result's column names.
  const std::vector<std::string>& Columns() const;

 private:
  std::unique_ptr<detail::CursorSource> source_;
};

}  // namespace sql
