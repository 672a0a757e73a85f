#pragma once

// A throw-away database on the test server, one per test (or per suite), for tests that need
// real tables.
//
// The test server comes from the environment: KELVRA_TEST_DB_HOST, KELVRA_TEST_DB_PORT,
// KELVRA_TEST_DB_USER and KELVRA_TEST_DB_PASSWORD (scripts/test sets them; by hand:
// `scripts/db start --instance NAME` and
// `eval "$(scripts/db env --instance NAME | sed 's/^DB_/export KELVRA_TEST_DB_/')"`).
// That user must be allowed to create databases. Without the variables the test is skipped.
//
// Use:
//
//   class RepoServiceTest : public ::testing::Test {
//    protected:
//     void SetUp() override { KELVRA_TEST_DATABASE_OR_SKIP(db_); }
//     std::unique_ptr<testsupport::TestDatabase> db_;
//   };
//
//   TEST_F(RepoServiceTest, Something) {
//     ASSERT_TRUE(db_->Pool().Exec("INSERT INTO issue (repo_id, name) VALUES (?, ?)", {7, "x"}));
//     db::SetForTesting(db_->Shared());    // when the code under test reads db::Get()
//     ...
//   }
//
// Each database is named kelvra_test_<pid>_<random>, has every table of db/schema.sql, and is
// dropped when the TestDatabase is destroyed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace testsupport {

// Where the test server is, from the environment.
struct TestDbServer {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
};

// Empty when a variable is missing; *missing then names it.
std::optional<TestDbServer> TestDbServerFromEnv(std::string* missing = nullptr);

class TestDatabase {
 public:
  struct Options {
    bool applySchema = true;  // db/schema.sql
  };

  // Creates the database. Empty result: when the server is not configured, *skipReason says why
  // (skip the test); otherwise *failure holds the error (fail the test).
  static std::unique_ptr<TestDatabase> Create(std::string* skipReason, std::string* failure);
  static std::unique_ptr<TestDatabase> Create(std::string* skipReason, std::string* failure, Options options);

  // Drops the database.
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const TestDbServer& Server() const { return server_; }
  const std::string& Name() const { return name_; }

  // Connection parameters of this database.
  sql::Options ConnectionOptions() const;
  // The same as a configuration section, with the usual pool limits (10 idle, 100 open, 1h).
  config::DatabaseConfig Config() const;

  // A ready pool on this database (shared, so it can be handed to db::SetForTesting).
  sql::Pool& Pool() { return *pool_; }
  std::shared_ptr<sql::Pool> Shared() const { return pool_; }

  // Runs a file of SQL statements against this database with the mariadb client (seeds, fixtures).
  errors::Result<void> ApplySqlFile(const std::string& path) const;

 private:
  TestDatabase(TestDbServer server, std::string name, std::shared_ptr<sql::Pool> admin);

  TestDbServer server_;
  std::string name_;
  std::shared_ptr<sql::Pool> admin_;  // without a default database: creates and drops
  std::shared_ptr<sql::Pool> pool_;
};

}  // namespace testsupport

// In a void function of a test (TEST body, SetUp, SetUpTestSuite): assigns a new TestDatabase to
// `target` (a std::unique_ptr<testsupport::TestDatabase>), skips the test when the test server is
// not configured and fails it when the database cannot be created.
#define KELVRA_TEST_DATABASE_OR_SKIP(target)                                                \
  do {                                                                                      \
    std::string kelvra_skip_reason_;                                                        \
    std::string kelvra_failure_;                                                            \
    (target) = ::testsupport::TestDatabase::Create(&kelvra_skip_reason_, &kelvra_failure_); \
    if (!(target)) {                                                                        \
      if (!kelvra_skip_reason_.empty()) GTEST_SKIP() << kelvra_skip_reason_;                \
      FAIL() << "test database: " << kelvra_failure_;                                       \
    }                                                                                       \
  } while (0)
