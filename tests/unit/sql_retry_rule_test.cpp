// Which failures of a statement outside a transaction allow sending it again: only those after
// which the server has certainly undone it or never ran it.

#include <gtest/gtest.h>

#include "driver_error.h"
#include "sql/errors.h"

namespace {

struct Case {
  unsigned code;
  bool rolledBackWhole;
  bool nodeNotReady;
  const char* what;
};

TEST(SqlRetryRuleTest, OnlyAnUndoneOrUnrunStatementIsSentAgain) {
  const Case cases[] = {
      {1213, true, false, "deadlock, or a Galera certification conflict at commit"},
      {1205, false, false, "lock wait timeout: only the statement is undone, after the full wait"},
      {1062, false, false, "duplicate key: sending it again fails again"},
      {1047, false, true, "a Galera node outside the cluster refuses the statement unrun"},
      {1146, false, false, "missing table"},
      {2006, false, false, "gone away: a connection loss, decided apart"},
      {2013, false, false, "lost during the query: the statement may have run"},
      {0, false, false, "no error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::detail::IsRolledBackWhole(c.code), c.rolledBackWhole) << c.code << " " << c.what;
    EXPECT_EQ(sql::detail::IsNodeNotReady(c.code), c.nodeNotReady) << c.code << " " << c.what;
    // The same rule tells a caller that a whole transaction may be run again.
    EXPECT_EQ(errors::Is(sql::detail::DriverError(c.code, "", "x"), sql::ErrRolledBack), c.rolledBackWhole) << c.code;
    if (c.rolledBackWhole) {
      EXPECT_FALSE(sql::detail::IsConnectionLoss(c.code)) << c.code << ": the connection stays usable";
    }
  }
}

// What both drivers do after a failure: drop the connection, send the statement again.
TEST(SqlRetryRuleTest, TheVerdictAfterARunAndAfterAPreparation) {
  const struct {
    unsigned code;
    bool runBroken, runRetry, prepareBroken, prepareRetry;
  } cases[] = {
      {2006, true, true, true, true},     // gone away: the request never left
      {2013, true, false, true, true},    // lost during the query: it may have run, unless only prepared
      {1047, true, true, true, true},     // a node outside the cluster ran nothing
      {1213, false, true, false, false},  // rolled back whole; a preparation is never a deadlock victim
      {1062, false, false, false, false}, {0, false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto run = sql::detail::AfterRunFailure(c.code);
    const auto prepare = sql::detail::AfterPrepareFailure(c.code);
    EXPECT_EQ(run.broken, c.runBroken) << c.code;
    EXPECT_EQ(run.mayRetry, c.runRetry) << c.code;
    EXPECT_EQ(prepare.broken, c.prepareBroken) << c.code;
    EXPECT_EQ(prepare.mayRetry, c.prepareRetry) << c.code;
  }
}

}  // namespace
