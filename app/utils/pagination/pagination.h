#pragma once

// Page-at-a-time reads of a query: one count over the whole result, then the rows of one page.

#include <async/task.h>
#include <errors/error.h>
#include <sql/async_queryer.h>
#include <sql/queryer.h>
#include <sql/rows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace utils::pagination {

// A page request: Page counts from 1, Elements is the number of rows per page.
struct Paging {
  std::uint64_t Page = 0;
  std::uint64_t Elements = 0;
};

// One page of results and the number of rows over all pages.
template <class T>
struct Found {
  std::vector<T> Items;
  std::uint64_t Count = 0;
};

// {"items": [...], "items_count": n} in this order; "items" is left out when the page is empty.
template <class T>
void to_json(nlohmann::ordered_json& j, const Found<T>& f) {
  j = nlohmann::ordered_json::object();
  if (!f.Items.empty()) j["items"] = f.Items;
  j["items_count"] = f.Count;
}

// A built, not yet executed query: its text (no LIMIT or OFFSET, and no trailing ';') and the
// values of its placeholders.
struct BoundStatement {
  std::string text;
  sql::Params params;
};

// The offset and limit of a page. The arithmetic wraps around as unsigned 64-bit values and the
// results are read as signed: an offset that is not positive means none, a negative limit means
// none. So page 0 is page 1, and a page size of 0 gives an empty page.
struct Window {
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
};
Window WindowOf(const Paging& paging);

// The count statement over `base` ("SELECT COUNT(*) FROM (base) AS sub") and the page statement
// (`base` with its LIMIT and OFFSET bound as parameters).
BoundStatement CountStatement(const BoundStatement& base);
BoundStatement PageStatement(const BoundStatement& base, const Paging& paging);

struct PageRows {
  sql::Rows rows;
  std::int64_t count = 0;
};

// Counts the rows of `base`, then reads the requested page. The two reads are separate (no
// transaction). Either failure is returned as the database layer gave it.
async::Task<errors::Result<PageRows>> Paginate(const Paging& paging, sql::AsyncQueryer& db, const BoundStatement& base);

// The same, with every row of the page turned into a T by `scan`; a scan failure is returned.
template <class T>
async::Task<errors::Result<std::pair<std::vector<T>, std::int64_t>>> Paginate(
    const Paging& paging, sql::AsyncQueryer& db, const BoundStatement& base,
    const std::function<errors::Result<T>(const sql::Row&)>& scan) {
  auto page = co_await Paginate(paging, db, base);
  if (!page) co_return errors::Fail(page.error());
  std::vector<T> items;
  items.reserve(page->rows.size());
  for (const sql::Row& row : page->rows) {
    auto item = scan(row);
    if (!item) co_return errors::Fail(item.error());
    items.push_back(std::move(*item));
  }
  co_return std::pair{std::move(items), page->count};
}

}  // namespace utils::pagination
