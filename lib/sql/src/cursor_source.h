#pragma once

// Where a Cursor's rows come from: a server-side cursor of the awaitable pool
// (async_cursor.cpp), or rows already read (cursor.cpp).

#include <async/task.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "sql/rows.h"

namespace sql::detail {

// The most rows one Next gives: what the server sends at each fetch.
inline constexpr std::size_t kCursorBatch = 256;

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  virtual async::Task<errors::Result<std::vector<Row>>> Next() = 0;
  virtual async::Task<void> Close() = 0;
  virtual const std::vector<std::string>& Columns() const = 0;
};

// The rows of a statement that was read whole.
std::unique_ptr<CursorSource> RowsCursor(Rows rows);

}  // namespace sql::detail
