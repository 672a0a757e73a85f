// The connection pool against a real MariaDB: typed values, time zones, limits, lost connections,
// the statement log and parameter binding; and what both pool kinds promise (a deadlock victim
// sent again, a killed connection replaced, a server restart survived), run over each.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <async/loop.h>
#include <async/run_sync.h>
#include <async/task.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "sql/async_pool.h"
#include "sql/database.h"
#include "sql/errors.h"
#include "sql/log.h"
#include "sql/pool.h"
#include "support/eventually.h"
#include "support/pool_kinds.h"
#include "support/private_mariadb.h"
#include "support/scoped_time_zone.h"
#include "support/server_process.h"
#include "support/statement_log_capture.h"
#include "support/test_database.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using sql::DateTime;
using sql::Value;
using testsupport::AwaitableKind;
using testsupport::BlockingKind;
using testsupport::Eventually;
using testsupport::PoolKindNames;
using testsupport::PoolKinds;
using testsupport::ScopedTimeZone;

// Runs statements through sql::Pool, and through sql::Database over each pool kind, then compares
// rows, errors, pool counters and captured log lines with fixed expectations. SqlPoolTest gives a
// test its own database handle, and tests that change limits or count connections open a separate
// pool beside it. The server's connection ID is the main evidence: an equal ID means the
// connection was reused, a different one that it was replaced, and 0 stands for a failed read. The
// typed suites write their steps as coroutines handed to the kind's Run, so one scenario drives
// both pools. Those coroutines take pools and transactions by reference, which must outlive the
// run.
std::uint64_t ConnectionId(sql::Queryer& q) {
  auto row = q.QueryRow("SELECT CONNECTION_ID()");
  EXPECT_TRUE(row) << row.error().Text();
  if (!row) return 0;
  return row->Get<std::uint64_t>(0).value_or(0);
}

class SqlPoolTest : public ::testing::Test {
 protected:
  // The test bodies use db_ without checking it, so they depend on this step to fill it or to end
  // the test before the body starts.
  void SetUp() override { KELVRA_TEST_DATABASE_OR_SKIP(db_); }

  // Gives a test a pool apart from db_->Pool(), so that limits, held connections and counters
  // belong to that test's pool alone while both reach the same database.
  sql::Pool OpenPool() {
    auto pool = sql::Pool::Open(db_->ConnectionOptions());
    EXPECT_TRUE(pool) << pool.error().Text();
    return std::move(*pool);
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(SqlPoolTest, TypedValuesRoundTrip) {
  auto& pool = db_->Pool();
  ASSERT_TRUE(pool.Exec(R"(CREATE TABLE rt (
      id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE,
      t LONGTEXT, b LONGBLOB, dt DATETIME(3), flag BOOLEAN, n VARCHAR(10)))"));

  // The s suffix passes the literal's full length. Converted from a plain char pointer, the string
  // would end at the embedded NUL and the non-ASCII tail would go untested.
  const std::string text = "it's \"quoted\"\\ and has a NUL \0 inside; zażółć 😀"s;
  // The length is given explicitly because the first byte is NUL: a pointer-only constructor would
  // yield an empty string. The six bytes are 00, ff, 01, a single quote, a double quote and a
  // backslash.
  const std::string bytes("\x00\xff\x01'\"\\", 6);
  // Longer than the 65,535 bytes a plain TEXT or BLOB column can hold, hence LONGTEXT and LONGBLOB
  // in the table.
  const std::string longText(100000, 'x');
  // DATETIME(3) stores three fractional digits, so the value is kept to whole milliseconds;
  // anything finer would be lost in the column and the equality check below would fail.
  const DateTime when = std::chrono::floor<std::chrono::milliseconds>(
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 14h + 3min + 27s + 456ms);

  struct Case {
    const char* name;
    Value i, u, d, t, b, dt, flag;
  };
  // "extremes" and "long" cover the integer edges: 1 << 63 is one more than the largest signed
  // 64-bit value, so it breaks if unsigned values travel as signed. "small" uses an empty string
  // and an empty blob, which must stay distinct from the NULLs of the last case. "nulls" spells
  // NULL in several ways (sql::Null, nullptr, an empty optional, a default Value), and they must
  // all arrive as NULL.
  const std::vector<Case> cases = {
      {"extremes", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), -1.5e300, text,
       sql::Blob{bytes}, when, true},
      {"small", -1, std::uint64_t{0}, 0.1, std::string(), sql::Blob{}, when + 1ms, false},
      {"long", std::int64_t{42}, std::uint64_t{1} << 63, 3.25, longText, sql::Blob{longText}, when - 1h, true},
      {"nulls", sql::Null{}, nullptr, std::optional<double>{}, Value(), Value(), std::optional<DateTime>{}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ins = pool.Exec("INSERT INTO rt (i, u, d, t, b, dt, flag, n) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)",
                         {c.i, c.u, c.d, c.t, c.b, c.dt, c.flag});
    ASSERT_TRUE(ins) << ins.error().Text();
    EXPECT_EQ(ins->affectedRows, 1u);
    // The generated ID is what the SELECT below looks the row up by, so the case stops here if
    // there is none.
    ASSERT_GT(ins->lastInsertId, 0u);

    auto row = pool.QueryRow("SELECT i, u, d, t, b, dt, flag, n FROM rt WHERE id = ?", {ins->lastInsertId});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Values()[0], c.i);
    EXPECT_EQ(row->Values()[1], c.u);
    EXPECT_EQ(row->Values()[2], c.d);
    // Text and blob are compared through String(), which looks at the content and leaves the
    // value's kind aside; the kinds are checked after the loop.
    EXPECT_EQ(row->GetString("t").value(), c.t.String().value());
    EXPECT_EQ(row->GetString("b").value(), c.b.String().value());
    EXPECT_EQ(row->Values()[5], c.dt);
    // MariaDB's BOOLEAN is TINYINT(1), so the column comes back as a number. Both sides go through
    // Bool() because the Values themselves need not be of the same kind.
    EXPECT_EQ(row->GetBool("flag").value(), c.flag.Bool().value());
    EXPECT_EQ(row->GetString("n").value(), std::nullopt);
  }
  // Text columns come back as text, binary ones as blobs.
  auto kinds = pool.QueryRow("SELECT t, b FROM rt WHERE t <> ''");
  // Both "extremes" and "long" match the filter, while the NULL row does not, since comparing NULL
  // with '' is not true. Either row will do, because the kind depends on the column and not on the
  // content.
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->Values()[0].kind(), Value::Kind::kText);
  EXPECT_EQ(kinds->Values()[1].kind(), Value::Kind::kBlob);
}

TEST_F(SqlPoolTest, ComputedColumnsAndTypedReads) {
  // The expected numbers: 1000 / 3600 = 0.277..., rounded to 0.28; 5400 + 600 = 6000 over 2 rows.
  // SUM over integers yields a DECIMAL in MariaDB, so total also tests reading an integer out of
  // decimal text.
  auto row = db_->Pool().QueryRow(
      "SELECT ROUND(1000 / 3600.0, 2) AS hours, SUM(x) AS total, COUNT(*) AS n, CAST(-3 AS SIGNED) AS neg, "
      "NULL AS nothing FROM (SELECT 5400 AS x UNION ALL SELECT 600) AS sub");
  ASSERT_TRUE(row) << row.error().Text();
  // DECIMAL results are exact text that reads as a number.
  EXPECT_EQ(row->GetString("hours").value(), "0.28");
  EXPECT_DOUBLE_EQ(row->GetDouble("hours").value().value(), 0.28);
  EXPECT_EQ(row->GetUint64("total").value(), 6000u);
  EXPECT_DOUBLE_EQ(row->GetDouble("total").value().value() / 3600, 1.6666666666666667);
  EXPECT_EQ(row->Get<int>("N").value(), 2);  // names match case-insensitively

  // NULL is distinct from every value; into a plain target it is an error.
  EXPECT_EQ(row->GetInt64("nothing").value(), std::nullopt);
  EXPECT_FALSE(row->Get<std::int64_t>("nothing"));
  EXPECT_EQ(row->Get<std::optional<std::int64_t>>("nothing").value(), std::nullopt);

  // Values that do not fit, and columns that do not exist, are errors rather than garbage.
  EXPECT_FALSE(row->GetUint64("neg"));
  // 6000 is above 255, the largest uint8_t, so narrowing must fail and not wrap around.
  EXPECT_FALSE(row->Get<std::uint8_t>("total"));
  EXPECT_FALSE(row->GetInt64("missing"));
  // The row has five columns, so index 99 is out of range; it must be reported like an unknown
  // name.
  EXPECT_FALSE(row->GetInt64(99));
  EXPECT_FALSE(row->GetTime("hours"));

  std::string hours;
  std::uint64_t total = 0, n = 0;
  std::int64_t neg = 0;
  // Starts with a value so that the check after Scan proves a NULL column resets the optional,
  // which an untouched target would not show.
  std::optional<std::string> nothing = "set";
  // Targets are filled in column order. The last has to be an optional because its column is NULL,
  // which a plain target refuses.
  ASSERT_TRUE(row->Scan(hours, total, n, neg, nothing));
  EXPECT_EQ(hours, "0.28");
  EXPECT_EQ(neg, -3);
  EXPECT_EQ(nothing, std::nullopt);
  EXPECT_FALSE(row->Scan(hours, total)) << "Scan needs one target per column";
}

TEST_F(SqlPoolTest, DateTimesAreLocalWallClockInEveryTimeZone) {
  // Noon UTC on both sides of the daylight-saving change. Warsaw is at +1 h in January and +2 h in
  // July, which gives 13:00 and 14:00 below, so one fixed offset per zone cannot pass.
  const DateTime winter = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15} + 12h + 123ms;
  const DateTime summer = std::chrono::sys_days{std::chrono::year{2024} / 7 / 15} + 12h + 123ms;
  struct Case {
    const char* tz;
    const char* winterText;
    const char* summerText;
  };
  // Kathmandu is 5 h 45 min ahead of UTC all year, so 12:00 becomes 17:45 and an offset cut to
  // whole hours is caught.
  const Case cases[] = {
      {"Europe/Warsaw", "2024-01-15 13:00:00.123", "2024-07-15 14:00:00.123"},
      {"America/New_York", "2024-01-15 07:00:00.123", "2024-07-15 08:00:00.123"},
      {"Asia/Kathmandu", "2024-01-15 17:45:00.123", "2024-07-15 17:45:00.123"},
      {"UTC", "2024-01-15 12:00:00.123", "2024-07-15 12:00:00.123"},
  };
  ASSERT_TRUE(db_->Pool().Exec("CREATE TABLE times (id INT PRIMARY KEY, at DATETIME(3) NOT NULL)"));
  // A pool opened in one zone follows later changes of the process's zone.
  sql::Pool early = OpenPool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Must stay in scope for the whole iteration: the statements and the clock check below all
    // depend on the process being in this zone.
    ScopedTimeZone zone(c.tz);
    for (sql::Pool* pool : {&db_->Pool(), &early}) {
      // Each pass inserts IDs 1 and 2 again, which the primary key would refuse if the previous
      // pass's rows were still there.
      ASSERT_TRUE(pool->Exec("DELETE FROM times"));
      ASSERT_TRUE(pool->Exec("INSERT INTO times VALUES (1, ?), (2, ?)", {winter, summer}));
      // The cast makes the server spell out the stored wall clock. Reading only the typed value
      // would miss a wrong conversion on writing that the same wrong conversion on reading cancels
      // out.
      auto rows = pool->Query("SELECT at, CAST(at AS CHAR) FROM times ORDER BY id");
      ASSERT_TRUE(rows) << rows.error().Text();
      ASSERT_EQ(rows->size(), 2u);
      EXPECT_EQ((*rows)[0].GetTime(0).value(), winter);
      EXPECT_EQ((*rows)[0].GetString(1).value(), c.winterText);
      EXPECT_EQ((*rows)[1].GetTime(0).value(), summer);
      EXPECT_EQ((*rows)[1].GetString(1).value(), c.summerText);

      // The server's clock, read through the session's zone, is this process's now.
      auto now = pool->QueryRow("SELECT NOW(3)");
      ASSERT_TRUE(now);
      auto serverNow = now->GetTime(0).value().value();
      auto skew =
          std::chrono::abs(serverNow - std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
      // Five minutes leaves room for slow runs and clocks that differ a little, yet is far below
      // the hour or more by which any two of the zones above differ.
      EXPECT_LT(skew, 5min) << "the session time zone does not match the process's";
    }
  }
}

TEST_F(SqlPoolTest, PasswordWithColonAndAtSign) {
  // CREATE USER takes no placeholders; the name and the password here are fixed test text.
  const std::string user = "kelvra_pw_" + std::to_string(getpid());
  // Contains characters that separate the parts of a connection URL (: @ / ? = &), so a pool that
  // joined its options into one string without escaping would split them in the wrong place.
  const std::string password = "p:a@ss:w@rd/1?x=y&z";
  ASSERT_TRUE(db_->Pool().Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "'"));
  sql::Options o = db_->ConnectionOptions();
  o.user = user;
  o.password = password;
  // The new user has been granted nothing, so naming the test database would have the login
  // refused for a reason unrelated to the password.
  o.database.clear();
  auto pool = sql::Pool::Open(o);
  EXPECT_TRUE(pool) << pool.error().Text();
  if (pool) {
    auto who = pool->QueryRow("SELECT CURRENT_USER()");
    ASSERT_TRUE(who);
    // CURRENT_USER() returns user@host, so only the leading part is compared.
    EXPECT_EQ(who->GetString(0).value().value().substr(0, user.size()), user);
  }
  // A prefix of the right password that ends inside it, as a parser stopping at a separator might
  // produce. The server must refuse it, and the error text must not repeat it.
  o.password = "p:a@ss";
  auto wrong = sql::Pool::Open(o);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("Access denied"), std::string::npos) << wrong.error().Text();
  EXPECT_EQ(wrong.error().Text().find("p:a@ss"), std::string::npos);
  (void)db_->Pool().Exec("DROP USER '" + user + "'@'%'");
}

TEST_F(SqlPoolTest, OpeningChecksTheServerAtOnce) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(sql::Options&);
    const char* expected;
  };
  // Each case spoils one option and leaves the others valid, so the expected text can be traced to
  // that option. Port 0 has its own message, which names the bad setting and not a failed
  // connection.
  const Case cases[] = {
      {"unknown database", [](sql::Options& o) { o.database = "no_such_database_here"; }, "Unknown database"},
      {"refused login", [](sql::Options& o) { o.password += "-wrong"; }, "Access denied"},
      {"nothing listening", [](sql::Options& o) { o.port = testsupport::FreePort(); }, "Can't connect"},
      {"port 0", [](sql::Options& o) { o.port = 0; }, "invalid database port 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case; otherwise one case's spoiled option would carry over into the
    // next.
    sql::Options o = db_->ConnectionOptions();
    c.change(o);
    auto pool = sql::Pool::Open(o);
    ASSERT_FALSE(pool);
    EXPECT_NE(pool.error().Text().find(c.expected), std::string::npos) << pool.error().Text();
  }
  auto pool = OpenPool();
  EXPECT_NE(pool.ServerVersion().find("MariaDB"), std::string::npos) << pool.ServerVersion();
}

TEST_F(SqlPoolTest, NoRowIsADistinctErrorAndIsLogged) {
  testsupport::StatementLogCapture log;
  // The log entry must name the line of this call, which the next statement computes as __LINE__ -
  // 1. Keep the call on a single line with nothing between the two, not even a comment, or the
  // expected line number is off.
  auto row = db_->Pool().QueryRow("SELECT id FROM kelvra_customers WHERE email = ?", {"nobody@example.com"});
  const int line = __LINE__ - 1;
  ASSERT_FALSE(row);
  EXPECT_TRUE(errors::Is(row.error(), sql::ErrNoRows));
  // Callers add context to errors on the way up, so the match has to see through a wrapper.
  EXPECT_TRUE(errors::Is(errors::Wrapf(row.error(), "database error"), sql::ErrNoRows));

  auto rows = db_->Pool().Query("SELECT id FROM kelvra_customers WHERE email = ?", {"nobody@example.com"});
  ASSERT_TRUE(rows) << "an empty result is no error for Query";
  EXPECT_TRUE(rows->empty());

  auto lines = log.Lines();
  // One line for two calls: the QueryRow that found no row is logged, the empty Query is not.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tests/integration/sql_pool_test.cpp:" + std::to_string(line) + " record not found ["),
            std::string::npos)
      << lines[0];
  // The entry ends with the statement as written, placeholder included; the check after it makes
  // sure the bound address appears nowhere in the line.
  EXPECT_NE(lines[0].find("ms] [rows:0] SELECT id FROM kelvra_customers WHERE email = ?\n"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("nobody@example.com"), std::string::npos);
}

TEST_F(SqlPoolTest, StatementLogShowsPlaceholdersNeverValues) {
  auto& pool = db_->Pool();
  ASSERT_TRUE(pool.Exec("CREATE TABLE secrets (token VARCHAR(64) PRIMARY KEY, n INT)"));
  ASSERT_TRUE(pool.Exec("INSERT INTO secrets VALUES (?, 1)", {"tok-3f9a-secret"}));
  // Starts after the setup statements, so the three lines expected below belong to the three
  // failing calls.
  testsupport::StatementLogCapture log;

  auto dup = pool.Exec("INSERT INTO secrets VALUES (?, ?)", {"tok-3f9a-secret", 2});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), sql::ErrDuplicateKey)) << dup.error().Text();
  // The server's complaint about a bad integer quotes the offending text, so the value could reach
  // the log through the error message even though the statement itself shows placeholders.
  auto bad = pool.Exec("UPDATE secrets SET n = ? WHERE token = ?", {"not-a-number-7c1e", "tok-3f9a-secret"});
  ASSERT_FALSE(bad);
  auto missing = pool.Query("SELECT *\n  FROM no_such_table\n  WHERE token = ?", {"tok-3f9a-secret"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no_such_table' doesn't exist"), std::string::npos) << missing.error().Text();
  ASSERT_TRUE(pool.Query("SELECT token FROM secrets WHERE n = ?", {1})) << "successes are not logged";

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The server's own message contains the duplicate value in quotes; in the log a ? has taken its
  // place, while the key name is kept because it is no data.
  EXPECT_NE(lines[0].find("Duplicate entry '?' for key 'PRIMARY'"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[rows:0] INSERT INTO secrets VALUES (?, ?)\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("UPDATE secrets SET n = ? WHERE token = ?"), std::string::npos) << lines[1];
  // The statement was sent with line breaks and indentation. The log folds each such run into one
  // space, which keeps an entry on one line.
  EXPECT_NE(lines[2].find("[rows:0] SELECT * FROM no_such_table WHERE token = ?\n"), std::string::npos) << lines[2];
  for (const auto& l : lines) {
    // Searches for the leading part of each value, so that a truncated copy is found as well.
    EXPECT_EQ(l.find("tok-3f9a"), std::string::npos) << l;
    EXPECT_EQ(l.find("not-a-number"), std::string::npos) << l;
    // The first newline found must be the last character, which rules out another one earlier in
    // the entry.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "one line per entry: " << l;
    EXPECT_TRUE(l.starts_with("20")) << "date-time prefix: " << l;
  }
}

TEST_F(SqlPoolTest, TextParametersStayData) {
  auto& pool = db_->Pool();
  ASSERT_TRUE(pool.Exec("CREATE TABLE names (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100))"));
  // The first three would end the quoted literal or change its meaning if pasted into the SQL. The
  // lone ? checks that a placeholder character inside a value is not itself treated as a
  // placeholder.
  const char* hostile[] = {"x'); DROP TABLE names; --", "' OR '1'='1", "\\'; DELETE FROM names; #", "?"};
  for (const char* h : hostile) ASSERT_TRUE(pool.Exec("INSERT INTO names (name) VALUES (?)", {h}));
  ASSERT_TRUE(pool.Exec("INSERT INTO names (name) VALUES ('plain')"));
  for (const char* h : hostile) {
    SCOPED_TRACE(h);
    auto rows = pool.Query("SELECT name FROM names WHERE name = ?", {h});
    ASSERT_TRUE(rows) << rows.error().Text();
    // One row shows the value was compared as a whole: pasted in, ' OR '1'='1 would make the
    // condition true for all five rows.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].GetString(0).value(), h);
  }
  auto count = pool.QueryRow("SELECT COUNT(*) FROM names");
  ASSERT_TRUE(count);
  // Four hostile names and one plain one; a smaller count or a missing table would mean that a
  // value had run as SQL.
  EXPECT_EQ(count->GetInt64(0).value(), 5);
}

TEST_F(SqlPoolTest, WrongParameterCountIsAnError) {
  auto& pool = db_->Pool();
  auto few = pool.Query("SELECT ? + ?", {1});
  ASSERT_FALSE(few);
  EXPECT_NE(few.error().Text().find("expected 2 arguments, got 1"), std::string::npos);
  // The opposite mismatch: an argument for a statement that has no placeholder.
  EXPECT_FALSE(pool.Query("SELECT 1", {1}));
  EXPECT_TRUE(pool.Query("SELECT ? + ?", {1, 2})) << "the statement stays usable";
}

TEST_F(SqlPoolTest, ProcedureResultsLeaveTheConnectionInStep) {
  auto pool = OpenPool();
  // With a single connection, each later statement follows the CALL on the same wire, so a result
  // set left unread would surface as a wrong answer or an error there.
  pool.SetMaxOpenConns(1);
  // Produces two result sets per call. For n = 21 they are a = 21 and b = 42, and Query must
  // return the first and still consume the second.
  ASSERT_TRUE(pool.Exec("CREATE PROCEDURE two_results(IN n INT) BEGIN SELECT n AS a; SELECT n * 2 AS b; END"));
  auto rows = pool.Query("CALL two_results(?)", {21});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].GetInt64("a").value(), 21);
  // Exec has no rows to hand back, but must drain both result sets just the same before the
  // connection is used again.
  EXPECT_TRUE(pool.Exec("CALL two_results(?)", {1}));
  auto after = pool.QueryRow("SELECT 5");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->GetInt64(0).value(), 5);
}

TEST_F(SqlPoolTest, StatementsArePreparedOncePerConnection) {
  auto pool = OpenPool();
  // Prepared statements and the session's status counters both belong to one connection; with more
  // than one, the readings before and after might come from different sessions.
  pool.SetMaxOpenConns(1);
  auto prepared = [&] {
    auto row = pool.QueryRow("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    EXPECT_TRUE(row);
    return row ? row->GetInt64(1).value().value_or(-1) : -1;
  };
  const auto before = prepared();
  // The text stays the same while the value changes, so five runs should add one prepare. Adding
  // five would mean that the statement is prepared afresh for each call.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Query("SELECT ? * 2", {i}));
  // One prepare for the repeated statement, nothing more for the status statement itself.
  EXPECT_EQ(prepared(), before + 1);
}

TEST_F(SqlPoolTest, TransactionsCommitRollBackAndEnd) {
  auto& pool = db_->Pool();
  ASSERT_TRUE(pool.Exec("CREATE TABLE tx (n INT) ENGINE=InnoDB"));
  // Reads through the pool and not through the open transaction, so while tx is open it runs on a
  // second connection. That is how it sees what others see, and why this pool must not be limited
  // to one connection.
  auto count = [&] { return pool.QueryRow("SELECT COUNT(*) FROM tx")->GetInt64(0).value().value(); };
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Exec("INSERT INTO tx VALUES (?)", {1}));
    sql::Queryer& q = *tx;  // code written for either
    EXPECT_EQ(q.QueryRow("SELECT COUNT(*) FROM tx")->GetInt64(0).value(), 1);
    EXPECT_EQ(count(), 0) << "not visible outside before commit";
    ASSERT_TRUE(tx->Commit());
    // A finished transaction refuses further use with an error of its own, for Commit and for
    // statements alike.
    EXPECT_TRUE(errors::Is(tx->Commit().error(), sql::ErrTxDone));
    EXPECT_TRUE(errors::Is(tx->Exec("SELECT 1").error(), sql::ErrTxDone));
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx->Exec("INSERT INTO tx VALUES (2)"));
    ASSERT_TRUE(tx->Rollback());
  }
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx->Exec("INSERT INTO tx VALUES (3)"));
    // destroyed while open: rolled back
  }
  // Still the one row committed first: neither the explicit rollback nor the one made by the
  // destructor left its row behind.
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(pool.Stats().inUse, 0);
}

// A statement outside a transaction that the server picks as a deadlock's victim (1213, which is
// also how a Galera cluster refuses a conflicting commit) is undone whole, so the pool sends it
// again: the caller sees it succeed, and its effect is there exactly once.
TEST_F(SqlPoolTest, OneOpenConnectionServesCallersOneAtATime) {
  auto pool = OpenPool();
  pool.SetMaxOpenConns(1);
  // Holds the pool's one connection until the commit below, so the second caller has nothing to
  // take.
  auto tx = pool.Begin();
  ASSERT_TRUE(tx);
  const auto held = ConnectionId(*tx);

  auto second = std::async(std::launch::async, [&] { return ConnectionId(pool); });
  // The wait counter proves that the other thread has reached the pool and is queued. Without
  // this, the timeout below could merely mean that the thread had not started yet.
  ASSERT_TRUE(Eventually([&] { return pool.Stats().waitCount == 1; })) << "the second caller should wait";
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(pool.Stats().open, 1);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(second.get(), held) << "the second caller gets the connection the first gave back";

  // Many threads, still one connection at a time.
  std::mutex mu;
  // Guarded by mu, since eight threads insert into it. The failure counter is atomic because it is
  // raised without the lock.
  std::set<std::uint64_t> ids;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto row = pool.QueryRow("SELECT CONNECTION_ID()");
        if (!row) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        ids.insert(row->GetUint64(0).value().value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 160 queries from eight threads saw a single ID, the one held at the start, so the connection
  // was passed on and never reopened.
  EXPECT_EQ(ids, std::set<std::uint64_t>{held});
  EXPECT_LE(pool.Stats().open, 1);
}

TEST_F(SqlPoolTest, IdleLimitIsHonoured) {
  auto pool = OpenPool();
  // Looks at the server's process list from outside, so that its queries do not disturb the idle
  // and open counts of the pool under test.
  auto admin = OpenPool();
  pool.SetMaxIdleConns(1);
  std::set<std::uint64_t> held;
  {
    // Keeping the three transactions open together forces three connections. When the vector goes
    // out of scope they are rolled back and returned: one fits the idle limit, the other two are
    // closed and counted in maxIdleClosed.
    std::vector<sql::Tx> txs;
    for (int i = 0; i < 3; ++i) {
      auto tx = pool.Begin();
      ASSERT_TRUE(tx);
      held.insert(ConnectionId(*tx));
      txs.push_back(std::move(*tx));
    }
    EXPECT_EQ(held.size(), 3u);
    EXPECT_EQ(pool.Stats().open, 3);
  }
  auto stats = pool.Stats();
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.maxIdleClosed, 2u);
  const auto kept = ConnectionId(pool);
  EXPECT_TRUE(held.contains(kept));
  // The two others are closed at the server too.
  auto alive = [&] {
    std::size_t n = 0;
    for (auto id : held) {
      auto r = admin.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
      if (r && r->GetInt64(0).value() == 1) ++n;
    }
    return n;
  };
  // The server drops a closed client in its own time, so the list is polled until one of the three
  // IDs is left.
  EXPECT_TRUE(Eventually([&] { return alive() == 1; }));

  // None kept: every call opens a new connection.
  pool.SetMaxIdleConns(0);
  EXPECT_EQ(pool.Stats().idle, 0);
  const auto a = ConnectionId(pool);
  const auto b = ConnectionId(pool);
  EXPECT_NE(a, b);
  // With an idle limit of 0 a connection is closed as soon as it is given back, so none stays open
  // between calls.
  EXPECT_EQ(pool.Stats().open, 0);

  // The idle limit never exceeds the open limit.
  pool.SetMaxIdleConns(10);
  // Lowering the open limit also pulls down an idle limit already set: 10 becomes 2.
  pool.SetMaxOpenConns(2);
  EXPECT_EQ(pool.Stats().maxIdle, 2);
  pool.SetMaxOpenConns(0);
  // A negative idle limit counts as 0, meaning that none are kept.
  pool.SetMaxIdleConns(-1);
  EXPECT_EQ(pool.Stats().maxIdle, 0);
}

TEST_F(SqlPoolTest, ConnectionsAreRetiredAfterTheirLifetime) {
  auto pool = OpenPool();
  const auto first = ConnectionId(pool);
  EXPECT_EQ(ConnectionId(pool), first) << "without a lifetime the connection is reused";

  pool.SetConnMaxLifetime(300ms);
  // Twice the lifetime, so the idle connection is certainly too old by the next call and has to be
  // replaced.
  std::this_thread::sleep_for(600ms);
  const auto second = ConnectionId(pool);
  EXPECT_NE(second, first);
  EXPECT_GE(pool.Stats().maxLifetimeClosed, 1u);

  pool.SetConnMaxLifetime(-1s);  // forever again
  // Longer than the earlier 300 ms lifetime, so the connection would be retired here if the old
  // limit were still in force.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ConnectionId(pool), second);
}

// ---- What both pool kinds promise ---------------------------------------------------------------
// Each scenario runs once over each kind (support/pool_kinds.h).

// The ID the server gives the connection that runs the statement.
async::Task<std::uint64_t> AwaitConnectionId(sql::AsyncQueryer& q) {
  auto row = co_await q.QueryRow("SELECT CONNECTION_ID()");
  if (!row) co_return 0;
  co_return row->Get<std::uint64_t>(0).value_or(0);
}

// The steps of the scenarios, as tasks over either kind (outside the templates, which g++ 12
// cannot parse a co_await in).
async::Task<std::string> ExecVictim(sql::Database& pool) {
  // With k = 201 - id, the keys 199 and 200 are the rows with id 2 and 1, taken in that order. The
  // result is returned as text so that a failure shows the server's message in the comparison.
  auto out = co_await pool.Exec("UPDATE dl SET v = v + 10 WHERE k IN (199, 200)");
  co_return out ? std::to_string(out->affectedRows) + " rows" : out.error().Text();
}

// Begins, has its connection killed by `admin`, then: the kill worked, the statement failed as a
// lost connection, the commit failed, and the next call works.
async::Task<std::vector<bool>> KillInUse(sql::Database& pool, sql::Pool& admin) {
  // Four answers in a fixed order. If Begin fails the list stays empty, which cannot equal the
  // four expected by the caller.
  std::vector<bool> out;
  auto tx = co_await pool.Begin();
  if (!tx) co_return out;
  const auto txID = co_await AwaitConnectionId(*tx);
  out.push_back(admin.Exec("KILL CONNECTION ?", {txID}).has_value());
  // Unlike a statement sent to the pool, this one must fail: a new connection would not hold what
  // the transaction had done so far.
  auto lost = co_await tx->Exec("SELECT 1");
  out.push_back(!lost && errors::Is(lost.error(), sql::ErrBadConn));
  out.push_back(!(co_await tx->Commit()));
  out.push_back((co_await pool.Query("SELECT 1")).has_value());
  co_return out;
}

async::Task<bool> CreateKept(sql::Database& pool) {
  co_return (co_await pool.Exec("CREATE TABLE kept (n INT)")) && (co_await pool.Exec("INSERT INTO kept VALUES (?)", 7));
}

async::Task<errors::Result<std::int64_t>> ReadKept(sql::Database& pool) {
  auto r = co_await pool.QueryRow("SELECT n FROM kept");
  if (!r) co_return errors::Fail(r.error());
  co_return r->Get<std::int64_t>(0);
}

// Hands the transaction out of the task so that it stays open in the test body between separate
// runs.
async::Task<std::optional<sql::Transaction>> BeginOrNone(sql::Database& pool) {
  auto tx = co_await pool.Begin();
  if (!tx) co_return std::nullopt;
  co_return std::move(*tx);
}

// Whether a statement and then the commit of `tx` succeed.
async::Task<std::vector<bool>> ExecAndCommit(sql::Transaction& tx) {
  // The commit is tried even when the statement failed, because both outcomes are part of the
  // answer.
  const bool exec = (co_await tx.Exec("SELECT 1")).has_value();
  const bool commit = (co_await tx.Commit()).has_value();
  co_return std::vector<bool>{exec, commit};
}

async::Task<bool> Pings(sql::Database& pool) { co_return (co_await pool.Ping()).has_value(); }

// Three transactions open at once, then committed: three connections left idle.
async::Task<bool> ThreeAtOnce(sql::Database& pool) {
  // All three begin before the first commit, so none can reuse another's connection. The pool must
  // allow three open connections, or a Begin would wait for a commit that comes later in this same
  // task.
  auto a = co_await pool.Begin();
  auto b = co_await pool.Begin();
  auto c = co_await pool.Begin();
  bool ok = a && b && c;
  if (ok) ok = (co_await a->Commit()) && (co_await b->Commit()) && (co_await c->Commit());
  co_return ok;
}

template <class Kind>
class SqlPoolKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    auto opened = Kind::Open(db_->ConnectionOptions());
    ASSERT_TRUE(opened) << opened.error().Text();
    pool_.emplace(std::move(*opened));
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  Kind kind_;
  // Declared last so that it is destroyed first, while kind_ and the test database still exist. It
  // is optional because it can be opened only once SetUp has the connection options.
  std::optional<sql::Database> pool_;
};

TYPED_TEST_SUITE(SqlPoolKindTest, PoolKinds, PoolKindNames);

TYPED_TEST(SqlPoolKindTest, DeadlockVictimOutsideATransactionIsSentAgain) {
  auto& blocking = this->db_->Pool();
  // A separate pool for watching the lock wait, so that polling stays off the connections that
  // take part in the deadlock.
  auto observer = sql::Pool::Open(this->db_->ConnectionOptions());
  ASSERT_TRUE(observer) << observer.error().Text();
  // k runs against id, so a statement that finds its rows by k locks id 2 before id 1.
  ASSERT_TRUE(
      blocking.Exec("CREATE TABLE dl (id INT PRIMARY KEY, k INT NOT NULL UNIQUE, v INT NOT NULL) ENGINE=InnoDB"));
  // seq_1_to_200 is MariaDB's built-in sequence table. Row id 1 gets k 200, id 2 gets k 199, and
  // so on down to id 200 with k 1.
  ASSERT_TRUE(blocking.Exec("INSERT INTO dl SELECT seq, 201 - seq, 0 FROM seq_1_to_200"));
  auto tx = blocking.Begin();
  ASSERT_TRUE(tx) << tx.error().Text();
  // The transaction has changed many rows, so InnoDB rolls back the lighter statement.
  ASSERT_TRUE(tx->Exec("UPDATE dl SET v = v + 1 WHERE id = 1 OR id > 100"));
  // Runs on its own thread because it blocks on row 1 until the deadlock is resolved.
  auto victim = std::async(std::launch::async, [this] { return this->kind_.Run(ExecVictim(*this->pool_)); });
  // InnoDB refreshes its transaction table only when nobody read it in the last 0.1 s. The table
  // is the server's: only this test's database counts.
  bool waiting = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !waiting && std::chrono::steady_clock::now() < until;) {
    // Longer than the 0.1 s mentioned above, so that the polling itself does not keep the table
    // from being refreshed.
    std::this_thread::sleep_for(200ms);
    auto row = observer->QueryRow(
        "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN information_schema.PROCESSLIST p "
        "ON p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = ?",
        {this->db_->Name()});
    waiting = row && row->GetInt64(0).value().value_or(0) == 1;
  }
  ASSERT_TRUE(waiting) << "the statement should hold row 2 and wait for row 1";
  ASSERT_TRUE(tx->Exec("UPDATE dl SET v = v + 1 WHERE id = 2"));  // closes the cycle
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(victim.get(), "2 rows");
  auto rows = blocking.Query("SELECT v FROM dl WHERE id IN (1, 2) ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> values;
  for (const auto& r : *rows) values.push_back(r.GetInt64(0).value().value());
  // The transaction adds 1 and the resent statement 10, so each row ends at 11. A statement
  // applied twice would give 21, and one lost after the rollback would give 1.
  EXPECT_EQ(values, (std::vector<std::int64_t>{11, 11}));
}

TYPED_TEST(SqlPoolKindTest, KilledConnectionIsReplaced) {
  auto& pool = *this->pool_;
  auto& admin = this->db_->Pool();
  const auto victim = this->kind_.Run(AwaitConnectionId(pool));
  // 0 means the ID could not be read, and there would be no connection to kill.
  ASSERT_NE(victim, 0u);
  ASSERT_TRUE(admin.Exec("KILL CONNECTION ?", {victim}));
  // KILL returns before the connection is gone. Waiting until it has left the process list makes
  // sure the pool meets a closed connection and not one still closing.
  ASSERT_TRUE(Eventually([&] {
    auto r = admin.QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {victim});
    return r && r->GetInt64(0).value() == 0;
  }));
  // The idle connection is seen to be closed and replaced before it is used.
  const auto replacement = this->kind_.Run(AwaitConnectionId(pool));
  EXPECT_NE(replacement, 0u);
  EXPECT_NE(replacement, victim);

  // Killed while in use: the statement fails, the connection is dropped, the next call works.
  EXPECT_EQ(this->kind_.Run(KillInUse(pool, admin)), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(pool.Stats().inUse, 0);
}

// Has no shared test database: the test kills its server, so it starts a private one that nothing
// else depends on.
template <class Kind>
class SqlPoolKindRestartTest : public ::testing::Test {
 protected:
  Kind kind_;
};

TYPED_TEST_SUITE(SqlPoolKindRestartTest, PoolKinds, PoolKindNames);

TYPED_TEST(SqlPoolKindRestartTest, PoolSurvivesAServerRestart) {
  std::string error;
  testsupport::PrivateServer server(&error);
  // A machine without the server program skips the test; any other start-up error fails it in the
  // next line.
  if (error.find("not installed") != std::string::npos) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  auto opened = TypeParam::Open(server.Options());
  ASSERT_TRUE(opened) << opened.error().Text();
  sql::Database pool = std::move(*opened);
  // Room for the three idle connections needed further down; with a smaller limit some would be
  // closed on return and the count of 3 would not be reached.
  pool.SetMaxIdleConns(4);
  auto& kind = this->kind_;

  ASSERT_TRUE(kind.Run(CreateKept(pool)));
  auto tx = kind.Run(BeginOrNone(pool));  // in use while the server dies
  ASSERT_TRUE(tx);

  // SIGKILL leaves the server no chance to say goodbye, so the pool learns of the loss from its
  // broken connections.
  server.Kill(SIGKILL);
  {
    testsupport::StatementLogCapture log;
    // While it is down: errors, quickly, and nothing is left open.
    auto down = kind.Run(ReadKept(pool));
    ASSERT_FALSE(down);
    EXPECT_TRUE(errors::Is(down.error(), sql::ErrBadConn)) << down.error().Text();
    // The transaction's connection died with the server, so both steps fail. This also makes the
    // pool drop that connection, which the open count of 0 below depends on.
    EXPECT_EQ(kind.Run(ExecAndCommit(*tx)), (std::vector<bool>{false, false}));
    EXPECT_FALSE(kind.Run(BeginOrNone(pool)));
    EXPECT_FALSE(kind.Run(Pings(pool)));
    EXPECT_EQ(pool.Stats().open, 0);
    EXPECT_GE(log.Lines().size(), 3u);
  }
  // The same server object is started again, so the pool's unchanged options still reach it and
  // the committed row is there to be read.
  ASSERT_TRUE(server.Start(&error)) << error;
  // Service again, with the same pool.
  auto up = kind.Run(ReadKept(pool));
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 7);

  // Idle connections killed with the server are noticed and replaced without an error.
  ASSERT_TRUE(kind.Run(ThreeAtOnce(pool)));
  // Makes sure there really are three idle connections for the next kill to break; without them
  // the last read would prove nothing about replacing them.
  ASSERT_EQ(pool.Stats().idle, 3);
  server.Kill(SIGKILL);
  ASSERT_TRUE(server.Start(&error)) << error;
  // The pool still lists connections from before the kill. The caller must get the row at the
  // first try, with no error from a dead one showing through.
  auto again = kind.Run(ReadKept(pool));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 7);
}

}  // namespace
