#pragma once

// The blocking twin of AsyncQueryer, what the blocking pool and its transactions have in common.
// Only for code where nothing awaits (start-up, tools, a test's setup); request code uses
// sql::Database.

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "sql/rows.h"
#include "sql/value.h"

namespace sql {

// The values for the statement's "?" placeholders, in order.
using Params = std::vector<Value>;

struct ExecResult {
  std::uint64_t affectedRows = 0;
  std::uint64_t lastInsertId = 0;
};

class Queryer {
 public:
  virtual ~Queryer() = default;

  // Runs a statement and returns all its rows.
  errors::Result<Rows> Query(std::string_view sqlText, const Params& params = {},
                             std::source_location loc = std::source_location::current());
  // The first row; ErrNoRows when there is none (further rows are ignored).
  errors::Result<Row> QueryRow(std::string_view sqlText, const Params& params = {},
                               std::source_location loc = std::source_location::current());
  // Runs a statement for its effect; rows it returns are read and dropped.
  errors::Result<ExecResult> Exec(std::string_view sqlText, const Params& params = {},
                                  std::source_location loc = std::source_location::current());

 public:
  struct Outcome {
    Rows rows;
    ExecResult exec;
  };

 protected:
  friend class Database;  // runs a blocking pool's statements for its awaitable interface
  friend class Transaction;
  // Runs one statement on a connection; the caller logs failures.
  virtual errors::Result<Outcome> Run(std::string_view sqlText, const Params& params) = 0;
};

}  // namespace sql
