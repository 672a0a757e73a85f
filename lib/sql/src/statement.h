#pragma once

// Executes a prepared statement: binds the parameters, runs it, and reads every result row.

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "driver_error.h"
#include "errors/error.h"
#include "sql/queryer.h"

namespace sql::detail {

// Parameter buffers for one execution of a statement; they must live until it has run.
struct BoundParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

// Checks the number of parameters and binds them (text and blobs by reference into `params`).
errors::Result<void> BindParams(MYSQL_STMT* stmt, const Params& params, BoundParams& storage, unsigned* errorCode);

// The result buffers of a statement's current result set, bound once; after each fetch that
// gives a row (mysql_stmt_fetch or its non-blocking form returning 0 or MYSQL_DATA_TRUNCATED)
// Current() reads it. Cells longer than the first buffer are fetched again whole.
class ResultReader {
 public:
  static errors::Result<ResultReader> Bind(MYSQL_STMT* stmt, MYSQL_RES* meta, unsigned* errorCode);
  ResultReader(ResultReader&&) noexcept;
  ResultReader& operator=(ResultReader&&) noexcept;
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;
  ~ResultReader();

  const std::vector<std::string>& Names() const;
  errors::Result<std::vector<Value>> Current(unsigned* errorCode) const;

 private:
  struct Columns;
  ResultReader();
  MYSQL_STMT* stmt_ = nullptr;
  std::unique_ptr<Columns> columns_;  // on the heap: the driver holds pointers into it
};

// Reads every row of the statement's current result set, whose metadata is `meta`. Fetches from
// the network unless the result was stored first (then no call here waits).
errors::Result<Rows> FetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta, unsigned* errorCode);

// Affected rows and insert id of the statement's first result.
ExecResult ExecStatus(MYSQL_STMT* stmt);

// On failure *errorCode receives the driver's error number (0 for errors found before the
// driver was called, such as a wrong number of parameters).
errors::Result<Queryer::Outcome> RunPrepared(MYSQL_STMT* stmt, const Params& params, unsigned* errorCode);

// The statement's current error as an error value, and its number. An error that ended a
// result's rows as they were read is found on the connection.
errors::Error StatementError(MYSQL_STMT* stmt);
unsigned StatementErrno(MYSQL_STMT* stmt);
// A statement whose preparation failed: its error, with what the failure means for the
// connection; the statement is closed.
errors::Error PrepareFailed(MYSQL_STMT* stmt, FailureVerdict* verdict);

}  // namespace sql::detail
