#pragma once

// A throw-away database shared by the tests of one suite. It is made in SetUpTestSuite, where a
// test can be neither skipped nor failed, so it keeps what went wrong there and each test's SetUp
// reports it with KELVRA_SUITE_DATABASE_OR_SKIP.
//
//   class LanguageEndpointsTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() {
//       db_.Open() && db_.ApplySourceFile("db/seed/translations.sql") && db_.Exec("INSERT ...");
//     }
//     static void TearDownTestSuite() { db_.Close(); }
//     void SetUp() override { KELVRA_SUITE_DATABASE_OR_SKIP(db_); }
//     static inline testsupport::SuiteDatabase db_;
//   };

#include <memory>
#include <string>
#include <string_view>

#include "sql/queryer.h"
#include "support/test_database.h"

namespace testsupport {

class SuiteDatabase {
 public:
  // Creates the database (see TestDatabase). False when it cannot be made.
  bool Open();
  // Runs a file of SQL statements; the path is relative to the source tree (seeds, fixtures).
  bool ApplySourceFile(const std::string& relativePath);
  // Runs one statement.
  bool Exec(std::string_view stmt, const sql::Params& params = {});
  // Drops the database.
  void Close();

  // ApplySourceFile and Exec do nothing once something has gone wrong; the first problem is kept.
  bool Ready() const { return db_ != nullptr && problem_.empty(); }
  // The test server is not configured: the suite's tests are skipped.
  bool Skipped() const { return skipped_; }
  std::string Problem() const;

  explicit operator bool() const { return db_ != nullptr; }
  TestDatabase* operator->() const { return db_.get(); }
  TestDatabase& operator*() const { return *db_; }

 private:
  std::unique_ptr<TestDatabase> db_;
  std::string problem_;
  bool skipped_ = false;
};

}  // namespace testsupport

// In SetUp: skips the test when the test server is not configured and fails it when the suite's
// database could not be made or filled.
#define KELVRA_SUITE_DATABASE_OR_SKIP(suite)                  \
  do {                                                        \
    if ((suite).Skipped()) GTEST_SKIP() << (suite).Problem(); \
    ASSERT_TRUE((suite).Ready()) << (suite).Problem();        \
  } while (0)
