// Rows read one at a time on the awaitable pool: a read-only server-side cursor on a connection
// held for the cursor's life.

#include <errmsg.h>

#include "async_connection.h"
#include "async_pool_core.h"
#include "cursor_source.h"
#include "driver_error.h"
#include "library_init.h"
#include "sql/async_pool.h"
#include "statement.h"
#include "statement_run.h"

#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace sql {
namespace detail {

namespace {

// Rows the server sends at each fetch: few enough to keep a fetch short, enough that the trips
// cost little per row.
constexpr unsigned long kPrefetchRows = 256;

errors::Error NoLoop() { return errors::Error::New("sql: an asynchronous statement outside an event loop"); }
errors::Error NoResult() { return errors::Error::New("sql: a cursor over a statement without result rows"); }

}  // namespace

async::Task<errors::Result<MYSQL_STMT*>> AsyncConnection::OpenCursor(std::string_view sqlText, const Params& params,
                                                                     bool* serverCursor, bool* mayRetry) {
  EnsureThreadReady();
  *mayRetry = false;
  *serverCursor = false;
  if (broken_) co_return errors::Fail(BrokenError());
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) {
    const unsigned code = mysql_errno(mysql_);
    broken_ = IsConnectionLoss(code);
    co_return errors::Fail(DriverError(code, mysql_sqlstate(mysql_), mysql_error(mysql_)));
  }
  int failed = 0;
  int status = mysql_stmt_prepare_start(&failed, stmt, sqlText.data(), sqlText.size());
  while (status != 0) status = mysql_stmt_prepare_cont(&failed, stmt, co_await Wait(status));
  if (failed != 0) {
    FailureVerdict verdict;
    errors::Error err = PrepareFailed(stmt, &verdict);
    AfterFailure(verdict, mayRetry);
    co_return errors::Fail(err);
  }
  // The attributes go with the execution: set them before it.
  unsigned long cursorType = CURSOR_TYPE_READ_ONLY;
  unsigned long prefetch = kPrefetchRows;
  mysql_stmt_attr_set(stmt, STMT_ATTR_CURSOR_TYPE, &cursorType);
  mysql_stmt_attr_set(stmt, STMT_ATTR_PREFETCH_ROWS, &prefetch);

  unsigned code = 0;
  BoundParams bound;
  std::optional<errors::Error> err;
  if (auto r = BindParams(stmt, params, bound, &code); !r) {
    err = r.error();
  } else {
    status = mysql_stmt_execute_start(&failed, stmt);
    while (status != 0) status = mysql_stmt_execute_cont(&failed, stmt, co_await Wait(status));
    if (failed != 0) {
      code = StatementErrno(stmt);
      err = StatementError(stmt);
    } else if (mysql_stmt_field_count(stmt) == 0) {
      err = NoResult();
    }
  }
  if (err) {
    if (code != 0) AfterFailure(AfterRunFailure(code), mayRetry);
    co_await EndStatement(stmt);
    co_return errors::Fail(*err);
  }
  *serverCursor = (stmt->upsert_status.server_status & SERVER_STATUS_CURSOR_EXISTS) != 0;
  co_return stmt;
}

async::Task<int> AsyncConnection::FinishFetch(MYSQL_STMT* stmt, int status) {
  int rc = 0;
  while (status != 0) status = mysql_stmt_fetch_cont(&rc, stmt, co_await Wait(status));
  co_return rc;
}

async::Task<void> AsyncConnection::EndStatement(MYSQL_STMT* stmt) {
  // Without a connection (lost, or broken here) the driver only frees the handle.
  my_bool failed = 0;
  int status = mysql_stmt_close_start(&failed, stmt);
  while (status != 0) status = mysql_stmt_close_cont(&failed, stmt, co_await Wait(status));
  if (failed != 0) broken_ = true;
}

namespace {

class ServerCursor final : public CursorSource {
 public:
  ServerCursor(std::shared_ptr<LocalPool> pool, std::unique_ptr<AsyncConnection> conn, MYSQL_STMT* stmt,
               bool serverCursor, ResultReader reader, Statement statement, StatementClock::time_point start)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        stmt_(stmt),
        serverCursor_(serverCursor),
        reader_(std::move(reader)),
        cols_(std::make_shared<sql::detail::Columns>(sql::detail::Columns{reader_.Names()})),
        text_(statement.text),
        loc_(statement.loc),
        start_(start) {}

  // Unfinished: the connection is closed, which ends the statement on the server; then the
  // handle, which no longer has a connection, is only freed.
  ~ServerCursor() override {
    if (!conn_) return;
    EnsureThreadReady();
    conn_->MarkBroken();
    pool_->Release(std::move(conn_));
    mysql_stmt_close(stmt_);
    (void)Account(Queryer::Outcome{}, Want::kRows, text_, loc_, start_);
  }
  ServerCursor(const ServerCursor&) = delete;
  ServerCursor& operator=(const ServerCursor&) = delete;

  async::Task<errors::Result<std::vector<Row>>> Next() override {
    std::vector<Row> batch;
    if (pending_) co_return errors::Fail(*std::exchange(pending_, std::nullopt));
    if (!conn_) co_return batch;
    batch.reserve(kCursorBatch);
    while (batch.size() < kCursorBatch) {
      // Awaited only when the driver must wait for the server: a row at hand costs no suspension.
      int rc = 0;
      const int status = mysql_stmt_fetch_start(&rc, stmt_);
      if (status != 0) rc = co_await conn_->FinishFetch(stmt_, status);
      if (rc == MYSQL_NO_DATA) {
        co_await Finish(std::nullopt);
        co_return batch;
      }
      unsigned code = 0;
      auto values = rc == 1 ? Failed(&code) : reader_.Current(&code);
      if (!values) {
        if (code != 0 && AfterRunFailure(code).broken) conn_->MarkBroken();
        errors::Error err = values.error();
        co_await Finish(err);
        // The rows before the failure first; the failure at the next call.
        if (!batch.empty()) {
          pending_ = err;
          co_return batch;
        }
        co_return errors::Fail(err);
      }
      batch.emplace_back(cols_, std::move(*values));
    }
    co_return batch;
  }

  async::Task<void> Close() override {
    if (!conn_) co_return;
    // Rows sent at once (no server cursor) would have to be read to the end: the connection goes.
    if (!serverCursor_) conn_->MarkBroken();
    co_await Finish(std::nullopt);
  }

  const std::vector<std::string>& Columns() const override { return cols_->names; }

 private:
  errors::Result<std::vector<Value>> Failed(unsigned* code) const {
    *code = StatementErrno(stmt_);
    return errors::Fail(StatementError(stmt_));
  }

  async::Task<void> Finish(std::optional<errors::Error> failure) {
    co_await conn_->EndStatement(stmt_);
    stmt_ = nullptr;
    pool_->Release(std::move(conn_));
    const errors::Result<Queryer::Outcome> out =
        failure ? errors::Result<Queryer::Outcome>(errors::Fail(*failure)) : Queryer::Outcome{};
    (void)Account(out, Want::kRows, text_, loc_, start_);
  }

  std::shared_ptr<LocalPool> pool_;
  std::unique_ptr<AsyncConnection> conn_;  // empty once the cursor has ended
  std::optional<errors::Error> pending_;   // a failure after rows that were handed out
  MYSQL_STMT* stmt_;
  bool serverCursor_;
  ResultReader reader_;
  std::shared_ptr<const sql::detail::Columns> cols_;
  std::string text_;  // for the log: the caller's text may go before the cursor does
  std::source_location loc_;
  StatementClock::time_point start_;
};

}  // namespace

}  // namespace detail

async::Task<errors::Result<Cursor>> AsyncPool::OpenCursor(Statement statement, Params params) {
  using detail::Account;
  using detail::Want;
  const auto start = detail::StatementClock::now();
  auto fail = [&](const errors::Error& err) {
    (void)Account(errors::Fail(err), Want::kRows, statement.text, statement.loc, start);
    return errors::Fail(err);
  };
  detail::LocalPool* local = shared_->Local();
  if (local == nullptr) co_return fail(detail::NoLoop());
  for (int attempt = 0;; ++attempt) {
    auto conn = co_await local->Acquire();
    if (!conn) co_return fail(conn.error());
    bool mayRetry = false;
    bool serverCursor = false;
    auto stmt = co_await (*conn)->OpenCursor(statement.text, params, &serverCursor, &mayRetry);
    if (stmt) {
      std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(*stmt),
                                                                    &mysql_free_result);
      unsigned code = 0;
      auto reader = meta ? detail::ResultReader::Bind(*stmt, meta.get(), &code)
                         : errors::Result<detail::ResultReader>(errors::Fail(detail::NoResult()));
      if (!reader) {
        (*conn)->MarkBroken();  // rows may be on their way
        co_await (*conn)->EndStatement(*stmt);
        local->Release(std::move(*conn));
        co_return fail(reader.error());
      }
      co_return Cursor(std::make_unique<detail::ServerCursor>(local->shared_from_this(), std::move(*conn), *stmt,
                                                              serverCursor, std::move(*reader), statement, start));
    }
    local->Release(std::move(*conn));
    if (!detail::RunAgain(mayRetry, attempt)) co_return fail(stmt.error());
  }
}

}  // namespace sql
