// Which failures of a statement outside a transaction allow sending it again: only those after
// which the server has certainly undone it.

#include <gtest/gtest.h>

#include "driver_error.h"

namespace {

struct Case {
  unsigned code;
  bool rolledBackWhole;
  const char* what;
};

TEST(SqlRetryRuleTest, OnlyAWholeRollbackAllowsSendingAgain) {
  const Case cases[] = {
      {1213, true, "deadlock, or a Galera certification conflict at commit"},
      {1205, false, "lock wait timeout: only the statement is undone, after the full wait"},
      {1062, false, "duplicate key: sending it again fails again"},
      {1047, false, "a Galera node that is not ready"},
      {1146, false, "missing table"},
      {2006, false, "gone away: a connection loss, decided apart"},
      {2013, false, "lost during the query: the statement may have run"},
      {0, false, "no error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::detail::IsRolledBackWhole(c.code), c.rolledBackWhole) << c.code << " " << c.what;
    if (c.rolledBackWhole) EXPECT_FALSE(sql::detail::IsConnectionLoss(c.code)) << c.code << ": the connection stays usable";
  }
}

}  // namespace
