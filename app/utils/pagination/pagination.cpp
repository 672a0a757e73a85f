/*
 * Fetches one page of a query's rows together with the total row count. Paginate sends the base
 * statement twice, first wrapped in a count and then with the window that WindowOf derives from
 * page number and size. The base text must therefore work as a subquery and still accept a
 * trailing LIMIT.
 */
#include "utils/pagination/pagination.h"

#include <limits>

namespace utils::pagination {

namespace {
// MariaDB has no OFFSET without LIMIT; the largest row count stands for "no limit".
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
}  // namespace

Window WindowOf(const Paging& paging) {
  // Unsigned wrap-around is intended: page 0 gives Elements * (2^64 - 1), read as -Elements.
  const auto offset = static_cast<std::int64_t>(paging.Elements * (paging.Page - 1));
  const auto limit = static_cast<std::int64_t>(paging.Elements);
  Window w;
  // With 20 elements, page 3 gives offset 40; page 1 gives 0 and page 0 gives -20, so both start
  // at the first row.
  if (offset > 0) w.offset = offset;
  // Size 0 stays a limit of no rows, while a size beyond the signed range turns negative and
  // leaves the page unlimited.
  if (limit >= 0) w.limit = limit;
  return w;
}

BoundStatement CountStatement(const BoundStatement& base) {
  return BoundStatement{"SELECT COUNT(*) FROM (" + base.text + ") AS sub", base.params};
}

BoundStatement PageStatement(const BoundStatement& base, const Paging& paging) {
  BoundStatement page = base;
  const Window w = WindowOf(paging);
  // Placeholders are positional, so each parameter is appended together with its clause.
  if (w.limit) {
    page.text += " LIMIT ?";
    page.params.emplace_back(*w.limit);
  } else if (w.offset) {
    page.text += " LIMIT ?";
    page.params.emplace_back(kNoLimit);
  }
  if (w.offset) {
    page.text += " OFFSET ?";
    page.params.emplace_back(*w.offset);
  }
  return page;
}

async::Task<errors::Result<PageRows>> Paginate(const Paging& paging, sql::AsyncQueryer& db,
                                               const BoundStatement& base) {
  const BoundStatement count = CountStatement(base);
  auto counted = co_await db.QueryRow(count.text, count.params);
  if (!counted) co_return errors::Fail(counted.error());
  auto total = counted->Get<std::int64_t>(0);
  if (!total) co_return errors::Fail(total.error());

  const BoundStatement page = PageStatement(base, paging);
  auto rows = co_await db.Query(page.text, page.params);
  if (!rows) co_return errors::Fail(rows.error());
  co_return PageRows{std::move(*rows), *total};
}

}  // namespace utils::pagination
