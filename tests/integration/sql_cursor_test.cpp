// Rows read one at a time (sql::Cursor) against a real MariaDB: the same rows as Query, a server
// that waits between fetches instead of being blocked writing, stopping early, a cursor destroyed
// half-way, a connection lost half-way and a statement that cannot start.

#include <async/loop.h>
#include <async/run_sync.h>
#include <async/task.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/async_pool.h"
#include "sql/cursor.h"
#include "sql/database.h"
#include "sql/errors.h"
#include "support/eventually.h"
#include "support/statement_log_capture.h"
#include "support/test_database.h"

namespace {

using async::BlockOn;
using async::Task;
using testsupport::Eventually;

// The highest k in the table. SetUp stores seq DIV 2 for seq 1 to 100000, so k runs from 0 to
// 50000 and a full read gives kRows + 1 rows.
constexpr std::int64_t kRows = 50'000;
// Grouped and ordered, as the reports are; long texts take the driver's second read of a cell, and
// the whole result (about 20 MB) is far more than the sockets between server and client hold.
constexpr std::string_view kStatement =
    "SELECT k, MIN(name) AS name, SUM(n) AS total, CONCAT(MAX(note), REPEAT('.', 400)) AS note FROM cur"
    " WHERE k > ? GROUP BY k ORDER BY k DESC";

// Every row the cursor gives, or the error that ended it.
Task<errors::Result<std::vector<std::vector<sql::Value>>>> Drain(sql::Cursor& cursor) {
  // An empty batch is the only sign of the end, so the loop must test for it before asking again.
  // On an error the rows gathered so far are dropped and only the error is returned.
  std::vector<std::vector<sql::Value>> out;
  for (;;) {
    auto rows = co_await cursor.Next();
    if (!rows) co_return errors::Fail(rows.error());
    if (rows->empty()) co_return out;
    for (const sql::Row& row : *rows) out.push_back(row.Values());
  }
}

// Brings the result of Query into the shape Drain returns, so that the two can be compared with
// ==.
std::vector<std::vector<sql::Value>> Values(const sql::Rows& rows) {
  std::vector<std::vector<sql::Value>> out;
  for (const sql::Row& row : rows) out.push_back(row.Values());
  return out;
}

class SqlCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    auto& admin = db_->Pool();
    ASSERT_TRUE(
        admin.Exec("CREATE TABLE cur (id INT PRIMARY KEY, k INT NOT NULL, name VARCHAR(40), n DOUBLE, note TEXT)", {}));
    // Each k groups seq 2k and 2k + 1, except the two ends: k = 0 has only seq 1 and k = 50000
    // only seq 100000. That last group comes first in the descending order with a note of 1000 +
    // 400 = 1400 characters; elsewhere MAX prefers "note ..." to "long ...". Quarters are exact in
    // a DOUBLE, so the totals can be compared for equality: k = 3 gives 1.5 + 1.75 = 3.25.
    ASSERT_TRUE(
        admin.Exec("INSERT INTO cur SELECT seq, seq DIV 2, IF(seq % 7 = 0, NULL, CONCAT('name ', seq)),"
                   " seq / 4, IF(seq % 1000 = 0, REPEAT('long ', 200), CONCAT('note ', seq))"
                   " FROM seq_1_to_100000",
                   {}));
    // The pool under test is separate from the one in db_, which lets a test watch or kill a
    // cursor's connection from another one and keeps the inUse counts free of the helper queries.
    auto pool = sql::AsyncPool::Open(db_->ConnectionOptions());
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_.emplace(std::move(*pool));
  }

  // Gives 0 once the server has dropped the connection. A failed query gives nullopt, which does
  // not equal 0, so it can't pass for a connection that is gone.
  std::optional<std::uint64_t> ProcessCount(std::uint64_t id) {
    auto r = db_->Pool().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
    if (!r) return std::nullopt;
    return r->Get<std::uint64_t>(0).value();
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::optional<sql::AsyncPool> pool_;
  // Members are destroyed in reverse order: the loop first, then the pool, then the database both
  // were used with.
  async::LoopThread loop_;
};

TEST_F(SqlCursorTest, RowsEqualThoseOfQueryOnAndOffALoop) {
  // The bound -1 lets k = 0 through the WHERE, which is where the extra row comes from.
  const auto want = db_->Pool().Query(std::string(kStatement), {std::int64_t{-1}});
  ASSERT_TRUE(want) << want.error().Text();
  ASSERT_EQ(want->size(), static_cast<std::size_t>(kRows + 1));
  // A non-null db is the one used and pool is then ignored, so the case off any loop can pass a
  // null pool.
  auto read = [](sql::Database* db,
                 sql::AsyncPool* pool) -> Task<errors::Result<std::vector<std::vector<sql::Value>>>> {
    // Result needs a value or an error from the start; this placeholder is overwritten by
    // whichever branch runs.
    errors::Result<sql::Cursor> cursor = errors::Fail(errors::Error::New("not opened"));
    if (db != nullptr) {
      cursor = co_await db->OpenCursor(kStatement, -1);
    } else {
      cursor = co_await pool->OpenCursor(kStatement, -1);
    }
    if (!cursor) co_return errors::Fail(cursor.error());
    if (cursor->Columns() != std::vector<std::string>{"k", "name", "total", "note"}) {
      co_return errors::Fail(errors::Error::New("columns"));
    }
    // Drain holds only a reference, so it is awaited here while the cursor still lives in this
    // coroutine's frame.
    co_return co_await Drain(*cursor);
  };
  auto database = sql::Database::Open(db_->ConnectionOptions());
  ASSERT_TRUE(database);
  struct Case {
    const char* name;
    bool onLoop;
    bool viaDatabase;
  };
  for (const Case& c : {Case{"pool on a loop", true, false}, Case{"database on a loop", true, true},
                        Case{"database off any loop", false, true}}) {
    sql::Database* db = c.viaDatabase ? &*database : nullptr;
    auto got = c.onLoop ? BlockOn(loop_.Get(), read(db, &*pool_)) : async::RunSync(read(db, nullptr));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_TRUE(*got == Values(*want)) << c.name;
  }
  EXPECT_EQ(pool_->Stats().inUse, 0);
}

TEST_F(SqlCursorTest, TheServerWaitsBetweenFetchesAndAnEarlyCloseKeepsTheConnection) {
  std::uint64_t id = 0;
  auto open = [&]() -> Task<std::optional<sql::Cursor>> {
    // The id is read before the cursor opens and stands for the cursor's connection only because
    // the pool hands the same idle one out again.
    auto row = co_await pool_->QueryRow("SELECT CONNECTION_ID()");
    if (row) id = row->Get<std::uint64_t>(0).value_or(0);
    auto cursor = co_await pool_->OpenCursor(kStatement, -1);
    if (!cursor) co_return std::nullopt;
    auto first = co_await cursor->Next();
    // A full batch is 256 rows, and with 50001 to read the first must be full.
    if (!first || first->size() != 256U) co_return std::nullopt;
    // Moving the cursor out keeps it open, and its connection in use, after this task has ended.
    co_return std::move(*cursor);
  };
  auto cursor = BlockOn(loop_.Get(), open());
  ASSERT_TRUE(cursor);
  ASSERT_NE(id, 0U);
  EXPECT_EQ(pool_->Stats().inUse, 1);
  // Megabytes of rows remain, far more than the socket holds: a server that had sent them at once
  // would be stuck writing. With a cursor it waits for the next fetch.
  EXPECT_TRUE(Eventually([&] {
    auto r = db_->Pool().QueryRow("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = ?", {id});
    return r && r->Get<std::string>(0).value_or("") == "Sleep";
  }));
  auto closeThenReuse = [&]() -> Task<std::uint64_t> {
    // With the batch read in open, this makes 4 × 256 = 1024 rows, so Close comes long before the
    // end of the result.
    for (int i = 0; i < 3; ++i) (void)co_await cursor->Next();
    co_await cursor->Close();
    auto after = co_await cursor->Next();
    if (!after || !after->empty()) co_return 0;  // the end, once closed
    // The same id as before shows that Close gave the connection back usable instead of replacing
    // it. The failure value 0 can't match, since id was checked to be nonzero.
    auto row = co_await pool_->QueryRow("SELECT CONNECTION_ID()");
    co_return row ? row->Get<std::uint64_t>(0).value_or(0) : 0;
  };
  EXPECT_EQ(BlockOn(loop_.Get(), closeThenReuse()), id);
  EXPECT_EQ(pool_->Stats().inUse, 0);
}

TEST_F(SqlCursorTest, ACursorDestroyedHalfWayClosesItsConnection) {
  std::uint64_t id = 0;
  auto halfWay = [&]() -> Task<bool> {
    auto row = co_await pool_->QueryRow("SELECT CONNECTION_ID()");
    if (row) id = row->Get<std::uint64_t>(0).value_or(0);
    auto cursor = co_await pool_->OpenCursor(kStatement, -1);
    if (!cursor) co_return false;
    for (int i = 0; i < 10; ++i) (void)co_await cursor->Next();
    // The cursor is a local of this coroutine, so it goes with the frame, with neither Close nor
    // the end of the rows reached.
    co_return true;  // destroyed unfinished
  };
  ASSERT_TRUE(BlockOn(loop_.Get(), halfWay()));
  EXPECT_EQ(pool_->Stats().inUse, 0);
  // The pool's count is right at once, but the server may take a moment to drop its side, hence
  // the polling.
  EXPECT_TRUE(Eventually([&] { return ProcessCount(id) == 0U; }));
  auto again = [&]() -> Task<bool> { co_return (co_await pool_->Query("SELECT 1")).has_value(); };
  EXPECT_TRUE(BlockOn(loop_.Get(), again()));
}

TEST_F(SqlCursorTest, AConnectionLostHalfWayEndsTheCursorWithItsError) {
  testsupport::StatementLogCapture log;
  auto lost = [&]() -> Task<std::vector<bool>> {
    // One entry per step, in order. An early return leaves the list short, so it fails the
    // comparison with five trues.
    std::vector<bool> seen;
    auto row = co_await pool_->QueryRow("SELECT CONNECTION_ID()");
    const std::uint64_t id = row ? row->Get<std::uint64_t>(0).value_or(0) : 0;
    auto cursor = co_await pool_->OpenCursor(kStatement, -1);
    if (!cursor) co_return seen;
    seen.push_back((co_await cursor->Next()).has_value());
    seen.push_back(db_->Pool().Exec("KILL CONNECTION ?", {id}).has_value());
    // Starts as a success so that the loop condition lets the first fetch run.
    errors::Result<std::vector<sql::Row>> next = std::vector<sql::Row>{};
    // Rows fetched before the kill may still arrive, so the error need not come on the first call.
    // The whole result is about 196 batches of 256, so 1000 is ample and still ends the loop if no
    // error comes.
    for (int i = 0; i < 1000 && next; ++i) next = co_await cursor->Next();
    seen.push_back(!next && errors::Is(next.error(), sql::ErrBadConn));
    // The error is reported once; after it the cursor answers with the empty batch that means the
    // end.
    auto after = co_await cursor->Next();
    seen.push_back(after && after->empty());
    seen.push_back((co_await pool_->Query("SELECT 1")).has_value());
    co_return seen;
  };
  EXPECT_EQ(BlockOn(loop_.Get(), lost()), (std::vector<bool>{true, true, true, true, true}));
  EXPECT_EQ(pool_->Stats().inUse, 0);
  const auto lines = log.Lines();
  // Only the lost fetch is logged: the calls that succeed, and the empty Next after the error, add
  // no line. The line names the calling source file and carries the statement's text.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("sql_cursor_test.cpp"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("GROUP BY k"), std::string::npos) << lines[0];
}

TEST_F(SqlCursorTest, AStatementThatCannotStartFailsAndFreesItsConnection) {
  testsupport::StatementLogCapture log;
  struct Case {
    const char* name;
    std::string_view text;
  };
  // Each text has one placeholder for the one argument, so the failure comes from the statement
  // itself. DO is valid SQL but yields no result set, which a cursor can't read.
  for (const Case& c : {Case{"syntax", "SELEC k FROM cur WHERE k > ?"}, Case{"no rows", "DO ?"},
                        Case{"missing table", "SELECT k FROM nowhere WHERE k > ?"}}) {
    auto open = [&]() -> Task<bool> {
      auto cursor = co_await pool_->OpenCursor(c.text, 1);
      co_return !cursor.has_value();
    };
    EXPECT_TRUE(BlockOn(loop_.Get(), open())) << c.name;
    // Checked inside the loop so that a connection left in use is blamed on the case that kept it.
    EXPECT_EQ(pool_->Stats().inUse, 0) << c.name;
  }
  // One line for each of the three failed statements.
  EXPECT_EQ(log.Lines().size(), 3U);
  auto again = [&]() -> Task<bool> { co_return (co_await pool_->Query("SELECT 1")).has_value(); };
  EXPECT_TRUE(BlockOn(loop_.Get(), again()));
}

}  // namespace
