// MaxOpenConns of 0 or less is no limit, over both pool kinds: callers that hold more connections
// at once than any limit would allow are all served at once (with a limit the later ones would
// wait for the earlier to end, which they never do here).

#include <async/task.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sql/database.h"
#include "support/pool_kinds.h"
#include "support/test_database.h"

namespace {

constexpr int kHeld = 4;

// Begins kHeld transactions, all open together; how many began, and how many connections were in
// use while they were.
async::Task<std::vector<std::int64_t>> HoldAtOnce(sql::Database& db) {
  std::vector<sql::Transaction> held;
  for (int i = 0; i < kHeld; ++i) {
    auto tx = co_await db.Begin();
    if (!tx) break;
    held.push_back(std::move(*tx));
  }
  const std::int64_t inUse = db.Stats().inUse;
  std::int64_t committed = 0;
  for (auto& tx : held) committed += (co_await tx.Commit()).has_value() ? 1 : 0;
  co_return std::vector<std::int64_t>{static_cast<std::int64_t>(held.size()), inUse, committed};
}

template <class Kind>
class SqlOpenLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { KELVRA_TEST_DATABASE_OR_SKIP(db_); }

  std::unique_ptr<testsupport::TestDatabase> db_;
  Kind kind_;
};

TYPED_TEST_SUITE(SqlOpenLimitTest, testsupport::PoolKinds, testsupport::PoolKindNames);

TYPED_TEST(SqlOpenLimitTest, ZeroOrLessIsNoLimit) {
  for (const std::int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    auto opened = TypeParam::Open(this->db_->ConnectionOptions());
    ASSERT_TRUE(opened) << opened.error().Text();
    sql::Database db = std::move(*opened);
    db.SetMaxOpenConns(limit);
    EXPECT_EQ(this->kind_.Run(HoldAtOnce(db)), (std::vector<std::int64_t>{kHeld, kHeld, kHeld}));
  }
}

}  // namespace
