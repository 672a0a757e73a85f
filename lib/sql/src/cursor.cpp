/*
 * Hands out a query's rows in batches through a Cursor, which forwards its calls to a source.
 * OpenCursor picks that source: on an event loop with an awaitable pool, the pool supplies the
 * cursor; otherwise the whole result is read first and served from memory.
 */
#include "sql/cursor.h"

#include "cursor_source.h"
#include "sql/database.h"

#include <async/loop.h>

#include <algorithm>
#include <cstddef>

namespace sql {

namespace detail {
namespace {

class InMemory final : public CursorSource {
 public:
  explicit InMemory(Rows rows) : rows_(std::move(rows)) {}

  async::Task<errors::Result<std::vector<Row>>> Next() override {
    // With 600 rows the batches hold 256, 256 and 88; after that the range is empty and further
    // calls give an empty batch.
    const std::size_t end = std::min(rows_.size(), next_ + kCursorBatch);
    std::vector<Row> batch(rows_.begin() + static_cast<std::ptrdiff_t>(next_),
                           rows_.begin() + static_cast<std::ptrdiff_t>(end));
    next_ = end;
    co_return batch;
  }
  async::Task<void> Close() override {
    // Puts the position at the end, so a Next after Close gives an empty batch instead of more
    // rows.
    next_ = rows_.size();
    co_return;
  }
  const std::vector<std::string>& Columns() const override { return rows_.Columns(); }

 private:
  Rows rows_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<CursorSource> RowsCursor(Rows rows) { return std::make_unique<InMemory>(std::move(rows)); }

}  // namespace detail

Cursor::Cursor(std::unique_ptr<detail::CursorSource> source) : source_(std::move(source)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

async::Task<errors::Result<std::vector<Row>>> Cursor::Next() { return source_->Next(); }

async::Task<void> Cursor::Close() { return source_->Close(); }

const std::vector<std::string>& Cursor::Columns() const { return source_->Columns(); }

async::Task<errors::Result<Cursor>> Database::OpenCursor(Statement statement, Params params) {
  if (awaitable_ && async::CurrentLoop() != nullptr)
    co_return co_await awaitable_->OpenCursor(statement, std::move(params));
  // Nothing awaits off a loop, so nothing is gained by holding a connection row by row.
  auto rows = co_await Query(statement, std::move(params));
  if (!rows) co_return errors::Fail(rows.error());
  co_return Cursor(detail::RowsCursor(std::move(*rows)));
}

}  // namespace sql
