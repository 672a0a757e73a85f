// The offset and limit of a page: unsigned wrap-around read as signed, no offset when it is not
// positive, no limit when it is negative, and the statements built from them.

#include "utils/pagination/pagination.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using utils::pagination::BoundStatement;
using utils::pagination::Paging;
using utils::pagination::WindowOf;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PaginationWindow, OffsetAndLimitFollowTheWrapAroundArithmetic) {
  struct Case {
    Paging paging;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
  };
  const Case cases[] = {
      {{1, 10}, std::nullopt, 10},
      {{2, 10}, 10, 10},
      {{3, 7}, 14, 7},
      {{0, 10}, std::nullopt, 10},          // page 0 is page 1
      {{5, 0}, std::nullopt, 0},            // size 0: an empty page
      {{0, 0}, std::nullopt, 0},
      {{1, kMax}, std::nullopt, std::nullopt},  // size -1: no limit
      {{3, kMax}, std::nullopt, std::nullopt},  // offset -2: none
      {{kMax, 10}, std::nullopt, 10},           // page -1: offset -20
      {{kMax - 1, kMax}, 3, std::nullopt},      // (-1) * (-3) = 3
      {{(kMax >> 1) + 2, 2}, std::nullopt, 2},  // offset wraps to 2^64 - ... : 2 * (2^63) = 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.paging.Page << " elements " << c.paging.Elements);
    const auto w = WindowOf(c.paging);
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.limit, c.limit);
  }
}

TEST(PaginationWindow, StatementsBindTheWindowAndCountTheWholeQuery) {
  const BoundStatement base{"SELECT a FROM t WHERE b = ? GROUP BY a ORDER BY a", {7}};

  const BoundStatement count = utils::pagination::CountStatement(base);
  EXPECT_EQ(count.text, "SELECT COUNT(*) FROM (SELECT a FROM t WHERE b = ? GROUP BY a ORDER BY a) AS sub");
  EXPECT_EQ(count.params, base.params);

  const BoundStatement first = utils::pagination::PageStatement(base, {1, 10});
  EXPECT_EQ(first.text, base.text + " LIMIT ?");
  EXPECT_EQ(first.params, (sql::Params{7, std::int64_t{10}}));

  const BoundStatement third = utils::pagination::PageStatement(base, {3, 10});
  EXPECT_EQ(third.text, base.text + " LIMIT ? OFFSET ?");
  EXPECT_EQ(third.params, (sql::Params{7, std::int64_t{10}, std::int64_t{20}}));

  // An offset without a limit: MariaDB needs a LIMIT, so the largest count stands in.
  const BoundStatement unlimited = utils::pagination::PageStatement(base, {kMax - 1, kMax});
  EXPECT_EQ(unlimited.text, base.text + " LIMIT ? OFFSET ?");
  EXPECT_EQ(unlimited.params, (sql::Params{7, kMax, std::int64_t{3}}));

  const BoundStatement all = utils::pagination::PageStatement(base, {1, kMax});
  EXPECT_EQ(all.text, base.text);
  EXPECT_EQ(all.params, base.params);
}

}  // namespace
