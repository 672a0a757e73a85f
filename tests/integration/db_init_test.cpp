// Opening the process-wide database handle from the configuration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "async/run_sync.h"
#include "db/mariadb.h"
#include "db/repo_handle.h"
#include "proclog/proclog.h"
#include "sql/errors.h"
#include "support/proclog_capture.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace {

using testsupport::ProclogCapture;

// Every test starts and ends without a process-wide handle.
class DbInitTest : public ::testing::Test {
 protected:
  // Init leaves an existing handle in place, so one left behind by another test would turn the
  // Init under test into a no-op.
  void SetUp() override { db::SetForTesting(nullptr); }
  void TearDown() override { db::SetForTesting(nullptr); }
};

// GetDSN joins the fields without escaping or defaults. The ':' and '@' of the password stay as
// typed, port 0 is written as 0 instead of becoming a usual port, and an empty password still
// leaves its colon behind the user.
TEST(GetDSNTest, FieldsGoInAsTheyAre) {
  config::DatabaseConfig cfg;
  cfg.User = "kelvra";
  cfg.Password = "p:a@ss@w:rd";
  cfg.Host = "db.internal";
  cfg.Port = 3307;
  cfg.Name = "kelvra";
  EXPECT_EQ(cfg.GetDSN(), "kelvra:p:a@ss@w:rd@tcp(db.internal:3307)/kelvra?charset=utf8mb4&parseTime=True&loc=Local");
  cfg.Port = 0;
  cfg.Password.clear();
  EXPECT_EQ(cfg.GetDSN(), "kelvra:@tcp(db.internal:0)/kelvra?charset=utf8mb4&parseTime=True&loc=Local");
}

TEST_F(DbInitTest, UnreachableServerIsLoggedAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    std::int64_t port;
  };
  const Case cases[] = {{"port unset", 0}, {"nothing listening", testsupport::FreePort()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::DatabaseConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = c.port;
    cfg.User = "kelvra";
    cfg.Password = "s3cret:with@signs";
    cfg.Name = "kelvra";
    cfg.MaxIdleConns = 10;
    cfg.MaxOpenConns = 100;

    // Init returns nothing, so the error itself is checked on newMySQLDB first; the log line below
    // must then carry the same text.
    auto direct = db::newMySQLDB(cfg);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().Text().starts_with("failed to connect to database: ")) << direct.error().Text();

    // The capture starts after the direct call, so the count of one line below covers Init alone.
    ProclogCapture log;
    db::Init(cfg);
    const std::string text = log.Text();
    EXPECT_NE(
        text.find(
            " ERROR ⚠️ No connection to database was possible to establish error=\"failed to connect to database: "),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the password is never logged";
    EXPECT_EQ(text.find("@tcp("), std::string::npos) << "nor the connection text";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

    EXPECT_EQ(db::Get(), nullptr);
    auto required = db::RepoHandle().Get();  // what every repository call then meets
    ASSERT_FALSE(required);
    EXPECT_TRUE(errors::Is(required.error(), db::ErrNoDatabase));
  }
}

class DbInitServerTest : public DbInitTest {
 protected:
  // The base SetUp runs first, so the process-wide handle is already cleared if the macro ends
  // this function early.
  void SetUp() override {
    DbInitTest::SetUp();
    KELVRA_TEST_DATABASE_OR_SKIP(testDb_);
  }
  std::unique_ptr<testsupport::TestDatabase> testDb_;
};

TEST_F(DbInitServerTest, InitOpensTheHandleOnceWithTheConfiguredLimits) {
  auto cfg = testDb_->Config();
  cfg.MaxIdleConns = 10;
  cfg.MaxOpenConns = 4;  // smaller: the idle limit follows it
  cfg.ConnMaxLifetime = std::chrono::minutes(30);
  ProclogCapture log;
  db::Init(cfg);
  auto handle = db::Get();
  ASSERT_NE(handle, nullptr) << log.Text();
  EXPECT_NE(log.Text().find("✓ Database connection established successfully\n"), std::string::npos) << log.Text();
  auto stats = handle->Stats();
  // Of 10 idle and 4 open connections configured, the smaller number wins for both: an idle limit
  // above the open limit could never be reached.
  EXPECT_EQ(stats.maxOpen, 4);
  EXPECT_EQ(stats.maxIdle, 4);
  EXPECT_EQ(stats.maxLifetime, std::chrono::minutes(30));
  // A non-null handle is not enough: the query shows that it reaches the database holding the
  // application's tables.
  auto row = async::RunSync(handle->QueryRow("SELECT COUNT(*) FROM kelvra_language"));
  ASSERT_TRUE(row) << row.error().Text();

  // A second Init keeps the handle it has and logs nothing.
  auto other = cfg;
  // Port 0 cannot connect, as the unreachable case above shows. If the second Init tried to open
  // anything, it would log an error and the line count would be 2.
  other.Port = 0;
  db::Init(other);
  EXPECT_EQ(db::Get(), handle);
  const std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(DbInitServerTest, PasswordWithColonAndAtSignConnects) {
  // The process id keeps runs that share one server from creating the same account.
  const std::string user = "kelvra_dsn_" + std::to_string(getpid());
  // The password imitates the tail of a connection text. Anything that splits that text at the
  // first '@', ':' or '/' would take part of the password for the host and fail to connect.
  const std::string password = "a:b@c@tcp(x:1)/y";
  // No placeholders in CREATE USER; the text here is fixed.
  ASSERT_TRUE(testDb_->Pool().Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'"));
  auto cfg = testDb_->Config();
  cfg.User = user;
  cfg.Password = password;
  cfg.Name.clear();  // the new user has no grants on any database
  auto handle = db::newMySQLDB(cfg);
  ASSERT_TRUE(handle) << handle.error().Text();
  auto who = async::RunSync((*handle)->QueryRow("SELECT CURRENT_USER()"));
  ASSERT_TRUE(who);
  // CURRENT_USER() answers with the account as user@host, so the check includes the '@' to match
  // the whole user name and not just a prefix of it.
  EXPECT_TRUE(who->GetString(0).value().value().starts_with(user + "@"));
  (void)testDb_->Pool().Exec("DROP USER '" + user + "'@'%'");
}

// An idle limit of -1 and a lifetime of -5 ns both come out as 0, and an open limit of 0 stays 0.
// Unlike the limit of 4 above, that 0 is not a cap that other limits are measured against.
TEST_F(DbInitServerTest, LimitsFollowTheirZeroAndNegativeMeanings) {
  auto cfg = testDb_->Config();
  cfg.MaxIdleConns = -1;
  cfg.MaxOpenConns = 0;
  cfg.ConnMaxLifetime = std::chrono::nanoseconds(-5);
  auto handle = db::newMySQLDB(cfg);
  ASSERT_TRUE(handle) << handle.error().Text();
  auto stats = (*handle)->Stats();
  EXPECT_EQ(stats.maxIdle, 0);
  EXPECT_EQ(stats.maxOpen, 0);
  EXPECT_EQ(stats.maxLifetime, std::chrono::nanoseconds(0));
  // Read straight after opening: whatever connection the opening needed has not been kept.
  EXPECT_EQ(stats.idle, 0) << "no idle connection is kept";
}

}  // namespace
