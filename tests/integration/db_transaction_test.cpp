// db::InTransaction against a real MariaDB: the commit, the rollback of a failed attempt, and the
// attempts made again after a transaction rolled back whole, on an io thread over the awaitable
// pool and off any loop over the blocking one.

#include <async/loop.h>
#include <async/run_sync.h>
#include <async/task.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "db/mariadb.h"
#include "db/repo_handle.h"
#include "db/transaction.h"
#include "sql/async_pool.h"
#include "sql/database.h"
#include "sql/errors.h"
#include "support/test_database.h"

namespace {

using async::Task;

const errors::Error kRefused = errors::Error::New("refused");

class DbTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    ASSERT_TRUE(db_->Pool().Exec("CREATE TABLE tx_probe (id INT PRIMARY KEY)"));
    handle_ = db::RepoHandle(std::make_shared<sql::Database>(
        db_->Shared(), std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(db_->Pool()))));
  }

  template <class T>
  T Run(bool onLoop, Task<T> task) {
    return onLoop ? async::BlockOn(loop_.Get(), std::move(task)) : async::RunSync(std::move(task));
  }

  std::int64_t Rows() {
    auto row = db_->Pool().QueryRow("SELECT COUNT(*) FROM tx_probe");
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  db::RepoHandle handle_;
  async::LoopThread loop_;
};

TEST_F(DbTransactionTest, CommitsRollsBackAndMakesARolledBackTransactionAgain) {
  struct Case {
    const char* name;
    int failures;  // attempts that fail after their insert
    errors::Error failure;
    bool committed;
    int attempts;
  };
  const Case cases[] = {
      {"succeeds at once", 0, kRefused, true, 1},
      {"refused: rolled back and returned as it is", 9, kRefused, false, 1},
      {"rolled back whole once: made again", 1, sql::ErrRolledBack, true, 2},
      {"rolled back whole every time: three attempts", 9, sql::ErrRolledBack, false, 3},
  };
  for (bool onLoop : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (onLoop ? " (io thread)" : " (off any loop)"));
      ASSERT_TRUE(db_->Pool().Exec("DELETE FROM tx_probe"));
      int attempts = 0;
      // Each attempt inserts the same key: it succeeds again only if the one before left nothing.
      auto attempt = [&](sql::AsyncQueryer& tx) -> Task<errors::Result<int>> {
        ++attempts;
        if (auto ok = co_await tx.Exec("INSERT INTO tx_probe (id) VALUES (?)", 1); !ok)
          co_return errors::Fail(ok.error());
        if (attempts <= c.failures) co_return errors::Fail(c.failure);
        co_return attempts;
      };
      const auto made = Run(onLoop, db::InTransaction(handle_, attempt));
      EXPECT_EQ(attempts, c.attempts);
      if (c.committed) {
        ASSERT_TRUE(made) << made.error().Text();
        EXPECT_EQ(*made, c.attempts);
      } else {
        ASSERT_FALSE(made);
        EXPECT_TRUE(errors::Is(made.error(), c.failure)) << made.error().Text();
      }
      EXPECT_EQ(Rows(), c.committed ? 1 : 0);
    }
  }
}

// A real deadlock: the server rolls the lighter transaction back whole (1213), and the attempt is
// made again once the other has committed.
TEST_F(DbTransactionTest, ATransactionRolledBackInADeadlockIsMadeAgain) {
  ASSERT_TRUE(db_->Pool().Exec("CREATE TABLE tx_lock (id INT PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB"));
  ASSERT_TRUE(db_->Pool().Exec("INSERT INTO tx_lock (id, n) SELECT seq, 0 FROM seq_1_to_20"));
  std::promise<void> attemptHolds;
  std::promise<void> otherHolds;
  auto attemptHeld = attemptHolds.get_future();
  auto otherHeld = otherHolds.get_future();
  constexpr auto kPatience = std::chrono::seconds(30);  // only so that a failure cannot hang the test

  int attempts = 0;
  auto attempt = [&](sql::AsyncQueryer& tx) -> Task<errors::Result<int>> {
    ++attempts;
    auto first = co_await tx.Query("SELECT n FROM tx_lock WHERE id = ? FOR UPDATE", 1);
    if (attempts == 1) {
      attemptHolds.set_value();
      (void)otherHeld.wait_for(kPatience);
    }
    if (!first) co_return errors::Fail(first.error());
    auto second = co_await tx.Query("SELECT n FROM tx_lock WHERE id = ? FOR UPDATE", 2);
    if (!second) co_return errors::Fail(second.error());
    co_return attempts;
  };
  errors::Result<void> otherDone;
  std::thread other([&] {
    auto tx = db_->Pool().Begin();
    // It writes rows, so it weighs more than the attempt, which the server picks as the victim.
    auto held = tx ? tx->Exec("UPDATE tx_lock SET n = n + 1 WHERE id >= ?", {2}) : errors::Fail(tx.error());
    otherHolds.set_value();
    (void)attemptHeld.wait_for(kPatience);
    if (held) held = tx->Exec("UPDATE tx_lock SET n = n + 1 WHERE id = ?", {1});
    otherDone = held ? tx->Commit() : errors::Fail(held.error());
  });
  const auto made = Run(false, db::InTransaction(handle_, attempt));
  other.join();

  ASSERT_TRUE(otherDone) << otherDone.error().Text();
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(attempts, 2);
}

// The transaction's own failures go through the caller's shaping; the attempt's never do.
TEST(DbTransactionNoDatabaseTest, TheTransactionsOwnFailurePassesThroughTheCallersShaping) {
  int attempts = 0;
  auto attempt = [&](sql::AsyncQueryer&) -> Task<errors::Result<int>> {
    ++attempts;
    co_return 1;
  };
  auto shape = [](const errors::Error& err) { return errors::Wrapf(err, "database error"); };
  const auto made = async::RunSync(db::InTransaction(db::RepoHandle(std::shared_ptr<sql::Database>()), attempt, shape));
  ASSERT_FALSE(made);
  EXPECT_TRUE(errors::Is(made.error(), db::ErrNoDatabase));
  EXPECT_EQ(made.error().Text(), "database error: no database connection");
  EXPECT_EQ(attempts, 0);
}

}  // namespace
