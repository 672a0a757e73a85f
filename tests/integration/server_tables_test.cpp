// The tables the server keeps for itself are made at start-up, on a database that has none of
// them, exactly as db/schema.sql defines them, and nothing else is created.

#include "support/auth_server.h"
#include "support/server_process.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

class ServerTables : public testsupport::AuthStackSuite {};

TEST_F(ServerTables, AreCreatedAtStartAsTheSchemaFileDefinesThem) {
  std::string skip, failure;
  auto bare = testsupport::TestDatabase::Create(&skip, &failure, {.applySchema = false});
  ASSERT_TRUE(bare) << skip << failure;
  const int port = testsupport::FreePort();
  auto server = Stack().StartServer(port, "development", &failure, {{"DB_NAME", bare->Name()}});
  ASSERT_TRUE(server) << failure;

  const std::set<std::string> own = {"kelvra_admin_guard",    "kelvra_auth_events", "kelvra_guess_counters",
                                     "kelvra_refresh_tokens", "kelvra_sessions",    "kelvra_mail_outbox"};
  auto tables = bare->Pool().Query("SHOW TABLES");
  ASSERT_TRUE(tables);
  std::set<std::string> made;
  for (const auto& row : *tables) made.insert(row.Get<std::string>(0).value());
  EXPECT_EQ(made, own);
  for (const std::string& table : own) {
    SCOPED_TRACE(table);
    auto fromSchema = Stack().DB().Pool().QueryRow("SHOW CREATE TABLE " + table);
    auto fromServer = bare->Pool().QueryRow("SHOW CREATE TABLE " + table);
    ASSERT_TRUE(fromSchema);
    ASSERT_TRUE(fromServer);
    EXPECT_EQ(fromSchema->Get<std::string>(1).value(), fromServer->Get<std::string>(1).value());
  }
}

}  // namespace
