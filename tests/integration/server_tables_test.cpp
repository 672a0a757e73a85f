// The tables the server keeps for itself are made at start-up, on a database that has none of
// them, exactly as db/schema.sql defines them, and nothing else is created.

#include "support/auth_server.h"
#include "support/server_process.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Starts real server processes on throwaway databases and compares the tables they leave behind
// with those of the suite's shared database. Each test creates a database without the schema,
// starts a server whose DB_NAME points at it, and reads the result back through that database's
// own pool. The first test begins with no tables at all, the second with an older customers table
// that holds one row. The database has to be in its starting state before the server starts,
// because start-up is the step under test. SHOW CREATE TABLE text is the yardstick, so a
// difference in column order, key, default or collation fails as well.
class ServerTables : public testsupport::AuthStackSuite {};

TEST_F(ServerTables, AreCreatedAtStartAsTheSchemaFileDefinesThem) {
  std::string skip, failure;
  // With applySchema off the database starts empty, so any table found later was made by the
  // server.
  auto bare = testsupport::TestDatabase::Create(&skip, &failure, {.applySchema = false});
  ASSERT_TRUE(bare) << skip << failure;
  const int port = testsupport::FreePort();
  // The override replaces the database name for this one process, while the shared stack's
  // database stays available as the reference.
  auto server = Stack().StartServer(port, "development", &failure, {{"DB_NAME", bare->Name()}});
  ASSERT_TRUE(server) << failure;

  // kelvra_customers is not in this set, so a server that creates it on an empty database fails
  // the test.
  const std::set<std::string> own = {"kelvra_admin_guard",    "kelvra_auth_events", "kelvra_guess_counters",
                                     "kelvra_refresh_tokens", "kelvra_sessions",    "kelvra_mail_outbox",
                                     "kelvra_access_tokens",  "kelvra_totp",        "kelvra_totp_recovery_codes",
                                     "kelvra_mfa_challenges"};
  auto tables = bare->Pool().Query("SHOW TABLES");
  ASSERT_TRUE(tables);
  std::set<std::string> made;
  for (const auto& row : *tables) made.insert(row.Get<std::string>(0).value());
  // Comparing whole sets catches a missing table and an unexpected extra one alike.
  EXPECT_EQ(made, own);
  for (const std::string& table : own) {
    SCOPED_TRACE(table);
    // The table name is joined into the statement because an identifier cannot be a bound
    // parameter. Column 0 of the reply is the name and column 1 the full definition.
    auto fromSchema = Stack().DB().Pool().QueryRow("SHOW CREATE TABLE " + table);
    auto fromServer = bare->Pool().QueryRow("SHOW CREATE TABLE " + table);
    ASSERT_TRUE(fromSchema);
    ASSERT_TRUE(fromServer);
    EXPECT_EQ(fromSchema->Get<std::string>(1).value(), fromServer->Get<std::string>(1).value());
  }
}

// A customers table made before the account settings is brought up to the schema file's
// definition at start-up, in place.
TEST_F(ServerTables, AnOlderCustomersTableGainsTheAccountColumns) {
  std::string skip, failure;
  auto older = testsupport::TestDatabase::Create(&skip, &failure, {.applySchema = false});
  ASSERT_TRUE(older) << skip << failure;
  ASSERT_TRUE(older->Pool().Exec(
      "CREATE TABLE `kelvra_customers` ("
      "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
      "`email` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL, "
      "`password` VARCHAR(255), `first_name` VARCHAR(100), `last_name` VARCHAR(100), "
      "`role` VARCHAR(20) DEFAULT 'user', `provider` VARCHAR(20) DEFAULT 'local', `provider_id` VARCHAR(255), "
      "`avatar_url` VARCHAR(500), `is_active` BOOLEAN DEFAULT TRUE, `email_verified` BOOLEAN DEFAULT FALSE, "
      "`email_verification_token` VARCHAR(255), `email_verification_expires` DATETIME(3) NULL, "
      "`password_reset_token` VARCHAR(255), `password_reset_expires` DATETIME(3) NULL, "
      "`last_password_reset_request` DATETIME(3) NULL, `last_login_at` DATETIME(3) NULL, "
      "`lang` VARCHAR(10) DEFAULT 'en', `created_at` DATETIME(3) NULL, `updated_at` DATETIME(3) NULL, "
      "`deleted_at` DATETIME(3) NULL, PRIMARY KEY (`id`), UNIQUE KEY `uk_customers_email` (`email`), "
      "KEY `idx_customers_deleted_at` (`deleted_at`), "
      "KEY `idx_customers_email_verification_token` (`email_verification_token`), "
      "KEY `idx_customers_password_reset_token` (`password_reset_token`)"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"));
  // The row goes in before the server starts, so the upgrade has to work on a table that already
  // holds data.
  ASSERT_TRUE(older->Pool().Exec("INSERT INTO kelvra_customers (email, created_at) VALUES ('old@x.test', NOW(3))"));
  const int port = testsupport::FreePort();
  auto server = Stack().StartServer(port, "development", &failure, {{"DB_NAME", older->Name()}});
  ASSERT_TRUE(server) << failure;

  auto fromSchema = Stack().DB().Pool().QueryRow("SHOW CREATE TABLE kelvra_customers");
  auto upgraded = older->Pool().QueryRow("SHOW CREATE TABLE kelvra_customers");
  ASSERT_TRUE(fromSchema);
  ASSERT_TRUE(upgraded);
  // The counter of the next id differs with the rows; the definition must not.
  const auto definition = [](std::string text) {
    // The equals sign tells the table option from the AUTO_INCREMENT attribute on the id column,
    // which has to stay in the comparison.
    const auto at = text.find(" AUTO_INCREMENT=");
    // For " AUTO_INCREMENT=2 DEFAULT" the search from at + 1 finds the space before DEFAULT, so "
    // AUTO_INCREMENT=2" goes and one space remains. With no later space, the huge count erases to
    // the end of the text.
    if (at != std::string::npos) text.erase(at, text.find(' ', at + 1) - at);
    return text;
  };
  EXPECT_EQ(definition(fromSchema->Get<std::string>(1).value()), definition(upgraded->Get<std::string>(1).value()));
  // Dropping and recreating the table would give the right definition too, but would lose this
  // row.
  auto kept = older->Pool().QueryRow("SELECT COUNT(*) FROM kelvra_customers WHERE email = 'old@x.test'");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Get<std::int64_t>(0).value(), 1);
}

}  // namespace
