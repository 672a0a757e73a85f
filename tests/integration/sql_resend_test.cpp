// A statement refused unrun by a node outside the cluster (1047), or rolled back whole by the
// server (1213), is sent again on another connection: at most twice, and never inside a
// transaction. A procedure makes the server refuse as such a node would (SIGNAL sets any error
// number), counting each attempt and its connection in a table that no rollback undoes.

#include <async/task.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sql/database.h"
#include "sql/errors.h"
#include "support/pool_kinds.h"
#include "support/test_database.h"

namespace {

// Attempts of one statement, and the connections that made them.
struct Attempts {
  bool succeeded = false;
  std::int64_t count = 0;
  std::size_t connections = 0;
};

async::Task<bool> Call(sql::AsyncQueryer& q, int failures, unsigned code) {
  auto rows = co_await q.Query("CALL flaky(?, ?)", failures, code);
  co_return rows.has_value();
}

async::Task<bool> CallInTransaction(sql::Database& db, int failures, unsigned code) {
  auto tx = co_await db.Begin();
  if (!tx) co_return false;
  const bool ok = co_await Call(*tx, failures, code);
  if (ok) co_return (co_await tx->Commit()).has_value();
  (void)co_await tx->Rollback();
  co_return false;
}

template <class Kind>
class SqlResendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    // Aria keeps its rows whatever the statement's transaction does.
    ASSERT_TRUE(db_->Pool().Exec("CREATE TABLE attempts (conn BIGINT UNSIGNED NOT NULL) ENGINE=Aria"));
    ASSERT_TRUE(db_->Pool().Exec(
        "CREATE PROCEDURE flaky(failures INT, code INT) BEGIN"
        " INSERT INTO attempts VALUES (CONNECTION_ID());"
        " IF (SELECT COUNT(*) FROM attempts) <= failures THEN"
        "  IF code = 1047 THEN SIGNAL SQLSTATE '08S01' SET MYSQL_ERRNO = 1047, MESSAGE_TEXT = 'node not ready';"
        "  ELSE SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'deadlock'; END IF;"
        " END IF;"
        " SELECT COUNT(*) FROM attempts; END"));
    auto opened = Kind::Open(db_->ConnectionOptions());
    ASSERT_TRUE(opened) << opened.error().Text();
    pool_.emplace(std::move(*opened));
  }

  Attempts Count(bool succeeded) {
    Attempts a{succeeded};
    auto rows = db_->Pool().Query("SELECT conn FROM attempts");
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return a;
    std::set<std::uint64_t> conns;
    for (const auto& r : *rows) conns.insert(r.Get<std::uint64_t>(0).value_or(0));
    a.count = static_cast<std::int64_t>(rows->size());
    a.connections = conns.size();
    EXPECT_TRUE(db_->Pool().Exec("DELETE FROM attempts"));
    return a;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  Kind kind_;
  std::optional<sql::Database> pool_;
};

TYPED_TEST_SUITE(SqlResendTest, testsupport::PoolKinds, testsupport::PoolKindNames);

TYPED_TEST(SqlResendTest, SentAgainAtMostTwiceAndNeverInsideATransaction) {
  struct Case {
    const char* name;
    unsigned code;
    int failures;  // attempts the server refuses before it runs the statement
    bool inTransaction;
    bool succeeded;
    std::int64_t attempts;
    std::size_t connections;  // 0: not checked
  };
  const Case cases[] = {
      {"1047 once: sent again on another connection", 1047, 1, false, true, 2, 2},
      {"1047 twice: sent a second time, on a third connection", 1047, 2, false, true, 3, 3},
      {"1047 three times: no third resend", 1047, 3, false, false, 3, 3},
      {"1047 inside a transaction: never sent again", 1047, 1, true, false, 1, 1},
      {"1213 once: sent again", 1213, 1, false, true, 2, 0},
      {"1213 three times: no third resend", 1213, 3, false, false, 3, 0},
      {"1213 inside a transaction: never sent again", 1213, 1, true, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = c.inTransaction ? this->kind_.Run(CallInTransaction(*this->pool_, c.failures, c.code))
                                    : this->kind_.Run(Call(*this->pool_, c.failures, c.code));
    const Attempts got = this->Count(ok);
    EXPECT_EQ(got.succeeded, c.succeeded);
    EXPECT_EQ(got.count, c.attempts);
    if (c.connections != 0) {
      EXPECT_EQ(got.connections, c.connections);
    }
  }
}

}  // namespace
