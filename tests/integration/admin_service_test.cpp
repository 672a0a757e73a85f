// An administrator's change through the service on either pool, as its callers reach it: from a
// thread without a loop over the blocking pool, and on a loop over the awaitable pool. Either way
// a change is made in one transaction and recorded once, and a refused one leaves nothing behind
// (not even its write of the guard row).

#include "db/mariadb.h"
#include "repository/admin_repo.h"
#include "repository/auth_event_repo.h"
#include "service/adminService/service.h"
#include "utils/responseErrors/response_errors.h"

#include "support/test_database.h"

#include <async/loop.h>
#include <async/run_sync.h>
#include <async/task.h>
#include <sql/async_pool.h>
#include <sql/database.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace {

using model::CustomerChange;
using model::CustomerSummary;
using service::adminService::Actor;
using service::adminService::AdminService;
using Changed = errors::Result<CustomerSummary>;

class AdminServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    db::SetForTesting(db_->Shared());
    db::SetAsyncForTesting(std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(db_->Pool())));
    ASSERT_TRUE(
        db_->Pool().Exec("INSERT INTO kelvra_customers (id, email, role, is_active, created_at, updated_at) VALUES"
                         " (1, 'admin@kelvra.test', 'admin', TRUE, NOW(3), NOW(3)),"
                         " (2, 'customer@kelvra.test', 'user', TRUE, NOW(3), NOW(3))"));
  }
  void TearDown() override { db::SetForTesting(nullptr); }

  std::int64_t Count(const std::string& query) {
    auto row = db_->Pool().QueryRow(query);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }
  std::int64_t GuardChanges() { return Count("SELECT COALESCE(SUM(changes), 0) FROM kelvra_admin_guard"); }

  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(AdminServiceTest, ChangesAreOneTransactionOnEitherPool) {
  const AdminService admins;  // over the process-wide database, which either pool serves
  const Actor actor{.ID = 1, .Client = {.IP = "192.0.2.1", .UserAgent = "test"}};
  async::LoopThread loop;
  struct Way {
    const char* name;
    std::function<Changed(async::Task<Changed>)> run;
  };
  const Way ways[] = {
      {"blocking pool, no loop", [](async::Task<Changed> t) { return async::RunSync(std::move(t)); }},
      {"awaitable pool, on a loop",
       [&loop](async::Task<Changed> t) { return async::BlockOn(loop.Get(), std::move(t)); }},
  };
  std::int64_t recorded = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::int64_t guard = GuardChanges();
    Changed off = way.run(admins.ChangeCustomer(actor, 2, CustomerChange{.IsActive = false, .Role = {}}));
    ASSERT_TRUE(off) << off.error().Text();
    EXPECT_FALSE(off->IsActive);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_customers WHERE id = 2 AND NOT is_active"), 1);
    EXPECT_EQ(GuardChanges(), guard + 1);

    // Demoting oneself is refused after the guard row was written: the rollback takes that too.
    Changed own = way.run(admins.ChangeCustomer(actor, 1, CustomerChange{.IsActive = {}, .Role = "user"}));
    ASSERT_FALSE(own);
    EXPECT_TRUE(errors::Is(own.error(), utils::responseErrors::ErrCannotChangeOwnAccount)) << own.error().Text();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_customers WHERE id = 1 AND role = 'admin'"), 1);
    EXPECT_EQ(GuardChanges(), guard + 1);

    Changed on = way.run(admins.ChangeCustomer(actor, 2, CustomerChange{.IsActive = true, .Role = {}}));
    ASSERT_TRUE(on) << on.error().Text();
    EXPECT_TRUE(on->IsActive);
    recorded += 2;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_auth_events WHERE actor_id = 1 AND customer_id = 2"), recorded);
  }
}

// A Galera node may roll a transaction back without a word and run its next statements on their
// own. The writes of a change must then do nothing: they hold only where the guard row carries the
// token that this transaction wrote, which no other statement sees.
TEST_F(AdminServiceTest, TheCustomerWritesHoldOnlyInTheTransactionThatTookTheGuard) {
  ASSERT_TRUE(
      db_->Pool().Exec("INSERT INTO kelvra_sessions (customer_id, created_at, last_used_at, expires_at)"
                       " VALUES (2, NOW(3), NOW(3), NOW(3) + INTERVAL 1 DAY)"));
  const std::uint64_t committed = 0x1111, mine = 0x2222;
  sql::Database bareQueryer(db_->Pool());
  const repository::AdminRepo bare(bareQueryer);
  ASSERT_TRUE(async::RunSync(bare.TakeAdminGuard(committed)));  // the row as another change left it

  // Outside the transaction that wrote `mine`: nothing happens.
  ASSERT_TRUE(async::RunSync(bare.UpdateCustomer(2, false, "user", mine)));
  ASSERT_TRUE(async::RunSync(bare.EndSessions(2, mine)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_customers WHERE id = 2 AND is_active"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_sessions WHERE customer_id = 2"), 1);

  // Inside it: both writes hold.
  auto tx = db_->Pool().Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  sql::Database insideQueryer(*tx);
  const repository::AdminRepo inside(insideQueryer);
  ASSERT_TRUE(async::RunSync(inside.TakeAdminGuard(mine)));
  ASSERT_TRUE(async::RunSync(inside.UpdateCustomer(2, false, "user", mine)));
  ASSERT_TRUE(async::RunSync(inside.EndSessions(2, mine)));
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_customers WHERE id = 2 AND is_active"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_sessions WHERE customer_id = 2"), 0);
}

}  // namespace
