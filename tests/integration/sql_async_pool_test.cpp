// The awaitable pool against a real MariaDB: statements and transactions as tasks on event loops,
// the process-wide limits over several loops, timeouts, and a loop that serves other work while
// one of its statements waits for the server. What it promises as the blocking pool does (lost
// connections, restarts, deadlock victims) runs over both kinds in sql_pool_test.cpp.

#include <async/ambient.h>
#include <async/loop.h>
#include <async/run_sync.h>
#include <async/task.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sql/async_pool.h"
#include "sql/database.h"
#include "sql/errors.h"
#include "sql/log.h"
#include "sql/observer.h"
#include "sql/pool.h"
#include "support/eventually.h"
#include "support/private_mariadb.h"
#include "support/server_process.h"
#include "support/statement_log_capture.h"
#include "support/test_database.h"

namespace {

using namespace std::chrono_literals;
using async::BlockOn;
using async::Task;
using testsupport::Eventually;

Task<std::uint64_t> ConnectionId(sql::AsyncQueryer& q) {
  auto row = co_await q.QueryRow("SELECT CONNECTION_ID()");
  if (!row) co_return 0;
  co_return row->Get<std::uint64_t>(0).value_or(0);
}

// A blocking executor with one thread that counts the jobs it ran.
class OneJobAtATime final : public async::Executor {
 public:
  OneJobAtATime() : thread_([this] { Work(); }) {}
  ~OneJobAtATime() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::move_only_function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  int Ran() const { return ran_.load(); }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // Counted first: the job resumes its task on the loop, which may be done before job() returns.
      ran_.fetch_add(1);
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stop_ = false;
  std::atomic<int> ran_{0};
  std::thread thread_;
};

class SqlAsyncPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { KELVRA_TEST_DATABASE_OR_SKIP(db_); }

  sql::AsyncPool OpenPool(sql::Options options) {
    auto pool = sql::AsyncPool::Open(options);
    EXPECT_TRUE(pool) << pool.error().Text();
    return std::move(*pool);
  }
  sql::AsyncPool OpenPool() { return OpenPool(db_->ConnectionOptions()); }

  std::unique_ptr<testsupport::TestDatabase> db_;
};

TEST_F(SqlAsyncPoolTest, QueriesExecsAndTransactions) {
  auto pool = OpenPool();
  async::LoopThread loop;
  testsupport::StatementLogCapture log;
  auto steps = [&pool]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto note = [&](bool ok, const std::string& what) { seen.push_back((ok ? "ok " : "FAILED ") + what); };
    note((co_await pool.Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), at DATETIME(3))")).has_value(),
         "create");
    const sql::DateTime when = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto ins = co_await pool.Exec("INSERT INTO t VALUES (?, ?, ?), (?, ?, ?)", 1, "one", when, 2, "it's", nullptr);
    note(ins && ins->affectedRows == 2, "insert two");
    auto rows = co_await pool.Query("SELECT id, name, at FROM t ORDER BY id");
    note(rows && rows->size() == 2 && (*rows)[1].Get<std::string>("name").value_or("") == "it's" &&
             (*rows)[0].Get<sql::DateTime>(2).value_or(sql::DateTime{}) == when,
         "read back");
    auto none = co_await pool.QueryRow("SELECT id FROM t WHERE id = ?", 99);
    note(!none && errors::Is(none.error(), sql::ErrNoRows), "no row");
    auto dup = co_await pool.Exec("INSERT INTO t (id, name) VALUES (?, ?)", 1, "secret-value");
    note(!dup && errors::Is(dup.error(), sql::ErrDuplicateKey), "duplicate");

    auto tx = co_await pool.Begin();
    note(tx.has_value(), "begin");
    if (tx) {
      note((co_await tx->Exec("UPDATE t SET name = ? WHERE id = ?", "rolled", 1)).has_value(), "update in tx");
      note((co_await tx->Rollback()).has_value(), "rollback");
      auto done = co_await tx->Exec("SELECT 1");
      note(!done && errors::Is(done.error(), sql::ErrTxDone), "done after rollback");
    }
    auto name = co_await pool.QueryRow("SELECT name FROM t WHERE id = ?", 1);
    note(name && name->Get<std::string>(0).value_or("") == "one", "rollback undid");
    {
      auto committed = co_await pool.Begin();
      if (committed) {
        (void)co_await committed->Exec("UPDATE t SET name = ? WHERE id = ?", "kept", 2);
        note((co_await committed->Commit()).has_value(), "commit");
        note(!(co_await committed->Commit()), "second commit fails");
      }
      auto abandoned = co_await pool.Begin();
      if (abandoned) (void)co_await abandoned->Exec("UPDATE t SET name = ? WHERE id = ?", "lost", 2);
    }  // abandoned: its connection is closed, so the server rolls it back
    auto kept = co_await pool.QueryRow("SELECT name FROM t WHERE id = ?", 2);
    note(kept && kept->Get<std::string>(0).value_or("") == "kept", "commit kept, abandoned rolled back");
    note((co_await pool.Ping()).has_value(), "ping");
    co_return seen;
  };
  auto seen = BlockOn(loop.Get(), steps());
  for (const auto& s : seen) EXPECT_TRUE(s.starts_with("ok ")) << s;
  EXPECT_EQ(seen.size(), 14u);
  // Failures are logged with placeholders only: the no-row read, the duplicate, the statement
  // after the rollback.
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("record not found"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("WHERE id = ?"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sql_async_pool_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Duplicate entry"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("SELECT 1"), std::string::npos) << lines[2];
  for (const auto& l : lines) EXPECT_EQ(l.find("secret-value"), std::string::npos) << l;
  EXPECT_EQ(pool.Stats().inUse, 0);
}

// The one handle over both pools: on a loop its statements and transactions await on the
// awaitable pool (nothing for the blocking executor), off any loop they run in place on the
// blocking pool; both count against one budget.
TEST_F(SqlAsyncPoolTest, ADatabaseAwaitsOnALoopAndRunsInPlaceOffIt) {
  auto opened = sql::Database::Open(db_->ConnectionOptions());
  ASSERT_TRUE(opened) << opened.error().Text();
  sql::Database& database = *opened;
  auto inTransaction = [&database](int id) -> Task<errors::Result<std::int64_t>> {
    auto tx = co_await database.Begin();
    if (!tx) co_return errors::Fail(tx.error());
    auto row = co_await tx->QueryRow("SELECT ? + 1", id);
    if (!row) co_return errors::Fail(row.error());
    if (auto ok = co_await tx->Commit(); !ok) co_return errors::Fail(ok.error());
    co_return row->Get<std::int64_t>(0);
  };
  EXPECT_EQ(async::RunSync(inTransaction(1)).value_or(0), 2);
  EXPECT_EQ(database.Stats().open, 1) << "the blocking pool's first connection";

  OneJobAtATime workers;
  async::LoopThread loop(&workers);
  EXPECT_EQ(BlockOn(loop.Get(), inTransaction(6)).value_or(0), 7);
  EXPECT_TRUE(BlockOn(loop.Get(), database.Ping()));
  EXPECT_EQ(workers.Ran(), 0) << "a statement on the loop went to the blocking executor";
  EXPECT_EQ(database.Stats().open, 2) << "the loop's own connection, on the same budget";
}

// Code written against the awaitable interface over a blocking pool: in place under RunSync, and
// from a loop through its blocking executor; failures logged once, at the caller's position.
TEST_F(SqlAsyncPoolTest, ABlockingPoolBehindTheAwaitableInterface) {
  auto blocking = sql::Pool::Open(db_->ConnectionOptions());
  ASSERT_TRUE(blocking) << blocking.error().Text();
  sql::Database db(*blocking);
  testsupport::StatementLogCapture log;
  auto read = [&db](int id) -> Task<errors::Result<std::int64_t>> {
    auto row = co_await db.QueryRow("SELECT ? + 1 FROM DUAL WHERE ? > 0", id, id);
    if (!row) co_return errors::Fail(row.error());
    co_return row->Get<std::int64_t>(0);
  };
  EXPECT_EQ(async::RunSync(read(41)).value_or(0), 42);
  EXPECT_TRUE(errors::Is(async::RunSync(read(0)).error(), sql::ErrNoRows));

  OneJobAtATime workers;
  async::LoopThread loop(&workers);
  EXPECT_EQ(BlockOn(loop.Get(), read(6)).value_or(0), 7);
  EXPECT_GE(workers.Ran(), 1);

  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sql_async_pool_test.cpp:"), std::string::npos) << lines[0];
}

TEST_F(SqlAsyncPoolTest, OutsideAnEventLoopACallFailsAtOnce) {
  auto pool = OpenPool();
  std::optional<errors::Result<sql::Rows>> got;
  auto run = [&]() -> Task<void> { got = co_await pool.Query("SELECT 1"); };
  async::StartHere(run());  // this thread runs no loop: nothing to suspend on
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

// N + 1 callers and more, on one loop and on two, with MaxOpenConns = N: all are served, never
// with more than N connections, and the waiting ones hold no thread (one loop runs them all).
TEST_F(SqlAsyncPoolTest, CallersBeyondTheOpenLimitWaitTheirTurn) {
  for (int loops : {1, 2}) {
    SCOPED_TRACE(loops);
    auto pool = OpenPool();
    constexpr int kLimit = 2;
    pool.SetMaxOpenConns(kLimit);
    pool.SetMaxIdleConns(kLimit);
    std::vector<std::unique_ptr<async::LoopThread>> threads;
    for (int i = 0; i < loops; ++i) threads.push_back(std::make_unique<async::LoopThread>());

    std::mutex mu;
    std::set<std::uint64_t> ids;
    std::atomic<int> ok{0};
    std::atomic<std::int64_t> maxOpen{0};
    std::atomic<int> finished{0};
    constexpr int kCallers = 7;
    auto caller = [&](int i) -> Task<void> {
      auto tx = co_await pool.Begin();  // holds its connection across two round trips
      if (!tx) co_return;
      const auto open = pool.Stats().open;
      for (auto seen = maxOpen.load(); open > seen && !maxOpen.compare_exchange_weak(seen, open);) {
      }
      const auto id = co_await ConnectionId(*tx);
      auto slept = co_await tx->QueryRow("SELECT SLEEP(0.05), ?", i);
      if (slept && (co_await tx->Commit())) {
        std::lock_guard lock(mu);
        ids.insert(id);
        ++ok;
      }
    };
    for (int i = 0; i < kCallers; ++i) {
      async::Spawn(threads[static_cast<std::size_t>(i) % threads.size()]->Get(), caller(i),
                   [&](std::exception_ptr) { ++finished; });
    }
    ASSERT_TRUE(Eventually([&] { return finished.load() == kCallers; }));
    EXPECT_EQ(ok.load(), kCallers);
    EXPECT_LE(maxOpen.load(), kLimit);
    EXPECT_LE(ids.size(), static_cast<std::size_t>(kLimit * 4));  // across loops, connections are reopened
    const auto stats = pool.Stats();
    EXPECT_GE(stats.waitCount, 1u);
    EXPECT_LE(stats.open, kLimit);
    EXPECT_EQ(stats.inUse, 0);
    threads.clear();
    EXPECT_EQ(pool.Stats().open, 0);  // a loop that ends closes its connections
  }
}

// A blocking pool and an awaitable one opened beside it share one budget: with blocking threads
// and tasks on two loops asking at once, the server never sees more than MaxOpenConns of their
// connections at work (each pool alone would allow that many), and every caller is served.
TEST_F(SqlAsyncPoolTest, BlockingAndAwaitableCallersShareOneOpenLimit) {
  auto blocking = sql::Pool::Open(db_->ConnectionOptions());
  ASSERT_TRUE(blocking) << blocking.error().Text();
  auto pool = sql::AsyncPool::Beside(*blocking);
  constexpr int kLimit = 3;
  pool.SetMaxOpenConns(kLimit);  // set on either, held by both
  blocking->SetMaxIdleConns(kLimit);
  EXPECT_EQ(blocking->Stats().maxOpen, kLimit);
  EXPECT_EQ(pool.Stats().maxIdle, kLimit);

  // The watcher has no default database, so its own connection is not among those counted.
  auto watcherOptions = db_->ConnectionOptions();
  watcherOptions.database.clear();
  auto watcher = sql::Pool::Open(watcherOptions);
  ASSERT_TRUE(watcher) << watcher.error().Text();
  // Connections running a caller's statement: one that is closing may linger in the list.
  auto atWork = [&]() -> std::int64_t {
    auto r = watcher->QueryRow(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'SELECT SLEEP(%'",
        {db_->Name()});
    return r ? r->GetInt64(0).value().value_or(-1) : -1;
  };
  auto connected = [&]() -> std::int64_t {
    auto r = watcher->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?", {db_->Name()});
    return r ? r->GetInt64(0).value().value_or(-1) : -1;
  };
  const auto before = connected();  // the blocking pool's first connection, the fixture's own

  constexpr int kRounds = 3;
  constexpr int kThreads = 5;
  constexpr int kTasksPerLoop = 4;
  std::atomic<int> served{0};
  std::atomic<int> finished{0};
  std::atomic<std::int64_t> mostOpen{0};
  auto noteOpen = [&] {
    const auto open = pool.Stats().open;
    for (auto seen = mostOpen.load(); open > seen && !mostOpen.compare_exchange_weak(seen, open);) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (i == 1) {
          auto tx = blocking->Begin();
          if (tx && tx->QueryRow("SELECT SLEEP(0.03), ?", {t}) && tx->Commit()) ++served;
        } else if (blocking->QueryRow("SELECT SLEEP(0.03), ?", {t})) {
          ++served;
        }
        noteOpen();
      }
      ++finished;
    });
  }
  std::vector<std::unique_ptr<async::LoopThread>> loops;
  for (int i = 0; i < 2; ++i) loops.push_back(std::make_unique<async::LoopThread>());
  auto task = [&](int t) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      if (i == 1) {
        auto tx = co_await pool.Begin();
        if (tx && (co_await tx->QueryRow("SELECT SLEEP(0.03), ?", t)) && (co_await tx->Commit())) ++served;
      } else if (co_await pool.QueryRow("SELECT SLEEP(0.03), ?", t)) {
        ++served;
      }
      noteOpen();
    }
  };
  for (auto& loop : loops) {
    for (int t = 0; t < kTasksPerLoop; ++t) async::Spawn(loop->Get(), task(t), [&](std::exception_ptr) { ++finished; });
  }
  const int callers = kThreads + 2 * kTasksPerLoop;
  std::int64_t mostAtWork = 0;
  while (finished.load() < callers) {
    mostAtWork = std::max(mostAtWork, atWork());
    noteOpen();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), callers * kRounds);
  EXPECT_GE(mostAtWork, 1);
  EXPECT_LE(mostAtWork, kLimit);
  EXPECT_LE(mostOpen.load(), kLimit);
  const auto stats = blocking->Stats();
  EXPECT_GE(stats.waitCount, 1u);
  EXPECT_LE(stats.open, kLimit);
  EXPECT_EQ(stats.inUse, 0);
  loops.clear();  // their connections close with them
  blocking->SetMaxIdleConns(0);
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_TRUE(Eventually([&] { return connected() < before; })) << "the idle limit of 0 closes the blocking pool's";
}

// START TRANSACTION, COMMIT and ROLLBACK go as plain text (a Galera node reports a transaction it
// aborted reliably only so): on the one connection of the pool, the server counts no prepared
// execution for them. An error that ends a result's rows is the server's, not error 0.
TEST_F(SqlAsyncPoolTest, TransactionControlIsTextAndRowErrorsAreTheServers) {
  auto pool = OpenPool();
  pool.SetMaxOpenConns(1);
  async::LoopThread loop;
  auto steps = [&pool]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto counters = [&]() -> Task<std::vector<std::int64_t>> {
      auto rows = co_await pool.Query(
          "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME IN "
          "('COM_STMT_EXECUTE', 'COM_COMMIT', 'COM_ROLLBACK') ORDER BY VARIABLE_NAME");
      std::vector<std::int64_t> out;
      if (rows) {
        for (const auto& r : *rows) out.push_back(std::stoll(r.Get<std::string>(0).value_or("-1")));
      }
      co_return out;
    };
    const auto before = co_await counters();
    for (bool commit : {true, false}) {
      auto tx = co_await pool.Begin();
      if (!tx) co_return seen;
      (void)co_await tx->QueryRow("SELECT ?", 1);
      auto end = commit ? co_await tx->Commit() : co_await tx->Rollback();
      seen.push_back(end ? "ended" : end.error().Text());
    }
    const auto after = co_await counters();
    if (before.size() == 3 && after.size() == 3) {
      // COM_COMMIT, COM_ROLLBACK, COM_STMT_EXECUTE: one each, and two prepared executions (the
      // statement in each transaction) besides the second look at the counters.
      seen.push_back(std::to_string(after[0] - before[0]) + " commit, " + std::to_string(after[1] - before[1]) +
                     " rollback, " + std::to_string(after[2] - before[2] - 1) + " prepared");
    }
    // The first row is sent before the second one fails.
    auto midway = co_await pool.Query(
        "SELECT s.seq, (SELECT t.seq FROM seq_1_to_3 t WHERE t.seq <= s.seq) FROM seq_1_to_5 s ORDER BY s.seq");
    seen.push_back(midway ? "no error" : midway.error().Text());
    co_return seen;
  };
  const auto seen = BlockOn(loop.Get(), steps());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "ended");
  EXPECT_EQ(seen[1], "ended");
  EXPECT_EQ(seen[2], "1 commit, 1 rollback, 2 prepared");
  EXPECT_NE(seen[3].find("Error 1242 (21000)"), std::string::npos) << seen[3];
  auto blocking = db_->Pool().Query(
      "SELECT s.seq, (SELECT t.seq FROM seq_1_to_3 t WHERE t.seq <= s.seq) FROM seq_1_to_5 s ORDER BY s.seq");
  ASSERT_FALSE(blocking);
  EXPECT_NE(blocking.error().Text().find("Error 1242 (21000)"), std::string::npos) << blocking.error().Text();
}

// As for the blocking pool: a statement outside a transaction that the server picks as a
// deadlock's victim (1213, also how a Galera cluster refuses a conflicting commit) is undone
// whole, so the pool sends it again; the caller sees it succeed, its effect there once.
// Two tasks on one loop share its one connection, so each waits for the server and for its turn:
// after every statement each still sees its own ambient value, and the loop none between them.
TEST_F(SqlAsyncPoolTest, TheAmbientValueFollowsTasksThroughTheirWaits) {
  auto pool = OpenPool();
  pool.SetMaxOpenConns(1);
  async::LoopThread loop;
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<std::string> seen;
  auto task = [&](const char* name) -> Task<void> {  // static texts: a leaked view still reads
    const async::AmbientScope scope(name);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await pool.QueryRow("SELECT SLEEP(0.01), ?", i);
      const std::string now(async::Ambient());
      std::lock_guard lock(mu);
      seen.push_back(r ? now : r.error().Text());
    }
    auto tx = co_await pool.Begin();
    if (tx) (void)co_await tx->Commit();
    std::lock_guard lock(mu);
    seen.emplace_back(async::Ambient());
  };
  async::Spawn(loop.Get(), task("one"), [&](std::exception_ptr) { ++finished; });
  async::Spawn(loop.Get(), task("two"), [&](std::exception_ptr) { ++finished; });
  std::string between = "unset";
  while (finished.load() < 2) {
    std::promise<std::string> probe;
    loop.Get().Post([&] { probe.set_value(std::string(async::Ambient())); });
    if (auto v = probe.get_future().get(); !v.empty()) between = v;
  }
  EXPECT_EQ(between, "unset") << "the loop held a waiting task's value";
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "one"), 4);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "two"), 4);
  EXPECT_GE(pool.Stats().waitCount, 1u);
}

TEST_F(SqlAsyncPoolTest, IdleLimitAndLifetime) {
  auto pool = OpenPool();
  pool.SetMaxIdleConns(1);
  async::LoopThread loop;
  auto three = [&]() -> Task<bool> {
    auto a = co_await pool.Begin();
    auto b = co_await pool.Begin();
    auto c = co_await pool.Begin();
    bool ok = a && b && c;
    if (ok) ok = (co_await a->Commit()) && (co_await b->Commit()) && (co_await c->Commit());
    co_return ok;
  };
  EXPECT_TRUE(BlockOn(loop.Get(), three()));
  // Beyond the idle limit, released connections are kept for a moment (a caller may want them),
  // then closed.
  ASSERT_TRUE(Eventually([&] { return pool.Stats().open == 1; }));
  auto stats = pool.Stats();
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.maxIdleClosed, 2u);

  pool.SetConnMaxLifetime(300ms);
  const auto first = BlockOn(loop.Get(), [&]() -> Task<std::uint64_t> { co_return co_await ConnectionId(pool); }());
  std::this_thread::sleep_for(600ms);
  const auto second = BlockOn(loop.Get(), [&]() -> Task<std::uint64_t> { co_return co_await ConnectionId(pool); }());
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, first);
  EXPECT_GE(pool.Stats().maxLifetimeClosed, 1u);
}

TEST_F(SqlAsyncPoolTest, AReadTimeoutEndsASlowStatement) {
  auto options = db_->ConnectionOptions();
  options.readTimeout = 1s;
  auto pool = OpenPool(options);
  async::LoopThread loop;
  testsupport::StatementLogCapture log;
  auto slow = [&]() -> Task<std::vector<bool>> {
    std::vector<bool> out;
    auto r = co_await pool.Query("SELECT SLEEP(5)");
    out.push_back(!r);
    out.push_back((co_await pool.Query("SELECT 1")).has_value());
    co_return out;
  };
  EXPECT_EQ(BlockOn(loop.Get(), slow()), (std::vector<bool>{true, true}));
  EXPECT_EQ(log.Lines().size(), 1u);
}

// The loop keeps serving while one of its statements waits: a statement held by a lock that
// another session owns does not keep a second statement on the same loop from finishing.
TEST_F(SqlAsyncPoolTest, TheLoopServesOthersWhileAStatementWaits) {
  auto pool = OpenPool();
  auto holderPool = sql::Pool::Open(db_->ConnectionOptions());
  ASSERT_TRUE(holderPool);
  auto holder = holderPool->Begin();  // one session, kept
  ASSERT_TRUE(holder);
  const std::string lock = "lock_" + db_->Name();
  ASSERT_EQ(holder->QueryRow("SELECT GET_LOCK(?, 0)", {lock})->GetInt64(0).value(), 1);

  async::LoopThread loop;
  std::atomic<bool> slowDone{false};
  std::atomic<std::int64_t> slowResult{-1};
  auto slow = [&]() -> Task<void> {
    auto r = co_await pool.QueryRow("SELECT GET_LOCK(?, 60)", lock);
    if (r) slowResult = r->Get<std::int64_t>(0).value_or(-2);
    (void)co_await pool.Query("SELECT RELEASE_LOCK(?)", lock);
  };
  async::Spawn(loop.Get(), slow(), [&](std::exception_ptr) { slowDone = true; });
  // The slow statement is waiting at the server.
  ASSERT_TRUE(Eventually([&] {
    auto r = holder->QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock'");
    return r && r->GetInt64(0).value_or(0) == 1;
  }));
  auto fast = [&]() -> Task<bool> {
    auto r = co_await pool.QueryRow("SELECT 41 + 1");
    co_return r && r->GetInt64(0).value_or(0) == 42;
  };
  EXPECT_TRUE(BlockOn(loop.Get(), fast()));
  EXPECT_FALSE(slowDone.load());
  ASSERT_TRUE(holder->QueryRow("SELECT RELEASE_LOCK(?)", {lock}));
  ASSERT_TRUE(Eventually([&] { return slowDone.load(); }));
  EXPECT_EQ(slowResult.load(), 1);
}

// Every connection a pool opens or closes reaches the connection hook, each closed one with its
// reason, and the pool's counters agree.
TEST_F(SqlAsyncPoolTest, ConnectionsOpenedAndClosedAreCountedByReason) {
  static std::array<std::atomic<std::uint64_t>, 5> events{};
  for (auto& e : events) e.store(0);
  sql::SetConnectionObserver([](sql::ConnectionEvent e) { events.at(static_cast<std::size_t>(e)).fetch_add(1); });
  auto seen = [](sql::ConnectionEvent e) { return events.at(static_cast<std::size_t>(e)).load(); };
  auto pool = OpenPool();  // its first contact is no connection of the pool
  {
    async::LoopThread loop;
    auto query = [&]() -> Task<bool> { co_return (co_await pool.Query("SELECT 1")).has_value(); };
    auto abandon = [&]() -> Task<bool> {
      auto tx = co_await pool.Begin();
      co_return tx.has_value();
    };  // a transaction left open: its connection is closed
    EXPECT_TRUE(BlockOn(loop.Get(), query()));
    EXPECT_TRUE(BlockOn(loop.Get(), abandon()));
    pool.SetConnMaxLifetime(1ns);
    EXPECT_TRUE(BlockOn(loop.Get(), query()));
    pool.SetConnMaxLifetime(0ns);
    EXPECT_TRUE(BlockOn(loop.Get(), query()));
    pool.SetMaxIdleConns(0);
    ASSERT_TRUE(Eventually([&] { return pool.Stats().open == 0; }));
    pool.SetMaxIdleConns(2);
    EXPECT_TRUE(BlockOn(loop.Get(), query()));
  }  // the loop ends with one idle connection
  sql::SetConnectionObserver(nullptr);
  using E = sql::ConnectionEvent;
  EXPECT_EQ(seen(E::kOpened), 4u);
  EXPECT_EQ(seen(E::kClosedIdle), 1u);
  EXPECT_EQ(seen(E::kClosedLifetime), 1u);
  EXPECT_EQ(seen(E::kClosedBroken), 1u);
  EXPECT_EQ(seen(E::kClosedShutdown), 1u);
  const auto stats = pool.Stats();
  EXPECT_EQ(stats.opened, seen(E::kOpened));
  EXPECT_EQ(stats.maxIdleClosed, seen(E::kClosedIdle));
  EXPECT_EQ(stats.maxLifetimeClosed, seen(E::kClosedLifetime));
  EXPECT_EQ(stats.brokenClosed, seen(E::kClosedBroken));
  EXPECT_EQ(stats.shutdownClosed, seen(E::kClosedShutdown));
  EXPECT_EQ(stats.open, 0);
}

// Lets the loop run everything else that is ready before the task goes on, as a request's
// connection does between two requests.
struct LetOthersRun {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    async::CurrentLoop()->Post([h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// A steady load of more callers than MaxIdleConns keeps its connections: after a warm-up the
// server counts no new connection, however the callers spread over the loops and whether or not
// they wait beyond MaxOpenConns. Once the load stops, at most MaxIdleConns stay open. A server of
// its own, so that its Connections counter counts this test's connections only.
TEST(SqlAsyncPoolChurnTest, ASteadyLoadOpensNoConnectionAfterWarmUp) {
  std::string error;
  testsupport::PrivateServer server(&error);
  if (error.find("not installed") != std::string::npos) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  auto watcher = sql::Pool::Open(server.Options());  // one connection, opened before any count
  ASSERT_TRUE(watcher) << watcher.error().Text();
  auto status = [&](const char* name) -> std::int64_t {
    auto r = watcher->QueryRow(
        "SELECT CAST(VARIABLE_VALUE AS SIGNED) FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = ?", {name});
    return r ? r->GetInt64(0).value().value_or(-1) : -1;
  };

  struct Case {
    const char* what;
    int loops;
    int callers;
    std::int64_t maxOpen;
    std::int64_t maxIdle;
  };
  const Case cases[] = {
      {"the default limits, 32 callers on 4 loops", 4, 32, 100, 10},
      {"2 idle, 12 callers on 3 loops", 3, 12, 100, 2},
      {"8 open, 64 callers on 4 loops", 4, 64, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = sql::AsyncPool::Open(server.Options());
    ASSERT_TRUE(opened) << opened.error().Text();
    sql::AsyncPool pool = std::move(*opened);
    pool.SetMaxOpenConns(c.maxOpen);
    pool.SetMaxIdleConns(c.maxIdle);
    std::vector<std::unique_ptr<async::LoopThread>> loops;
    for (int i = 0; i < c.loops; ++i) loops.push_back(std::make_unique<async::LoopThread>());

    std::atomic<bool> stop{false};
    std::vector<std::atomic<std::int64_t>> served(static_cast<std::size_t>(c.callers));
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    std::atomic<std::int64_t> mostOpen{0};
    auto caller = [&](int i) -> Task<void> {
      while (!stop.load()) {
        auto r = co_await pool.QueryRow("SELECT ?", i);
        if (!r || r->Get<std::int64_t>(0).value_or(-1) != i) ++failures;
        const auto open = pool.Stats().open;
        for (auto seen = mostOpen.load(); open > seen && !mostOpen.compare_exchange_weak(seen, open);) {
        }
        served[static_cast<std::size_t>(i)].fetch_add(1);
        co_await LetOthersRun{};
      }
    };
    for (int i = 0; i < c.callers; ++i) {
      async::Spawn(loops[static_cast<std::size_t>(i % c.loops)]->Get(), caller(i),
                   [&](std::exception_ptr) { ++finished; });
    }
    auto everyoneServed = [&](std::int64_t n) {
      return std::all_of(served.begin(), served.end(), [n](const auto& s) { return s.load() >= n; });
    };
    ASSERT_TRUE(Eventually([&] { return everyoneServed(20); }));  // the warm-up
    const auto connections = status("CONNECTIONS");
    const auto poolOpened = pool.Stats().opened;
    // Long enough for a connection beyond the idle limit to have been closed, had it stayed idle.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    ASSERT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() >= until && everyoneServed(100); }));
    EXPECT_EQ(status("CONNECTIONS"), connections) << "connections opened under a steady load";
    EXPECT_EQ(pool.Stats().opened, poolOpened);
    stop.store(true);
    ASSERT_TRUE(Eventually([&] { return finished.load() == c.callers; }));
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(mostOpen.load(), c.maxOpen);

    // The load has stopped: within moments at most MaxIdleConns stay open, at the server too
    // (beside the watcher's own connection).
    EXPECT_TRUE(Eventually([&] { return pool.Stats().open <= c.maxIdle; })) << pool.Stats().open;
    EXPECT_TRUE(Eventually([&] { return status("THREADS_CONNECTED") <= c.maxIdle + 1; }));
    loops.clear();
  }
}

// Callers that never stop: each runs SELECT ? and lets its loop run others, until `stop`.
struct SteadyLoad {
  sql::AsyncPool& pool;
  std::vector<std::unique_ptr<async::LoopThread>>& loops;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  std::vector<std::atomic<std::int64_t>> served;

  SteadyLoad(sql::AsyncPool& p, std::vector<std::unique_ptr<async::LoopThread>>& l, int callersPerLoop)
      : pool(p), loops(l), served(l.size() * static_cast<std::size_t>(callersPerLoop)) {
    for (std::size_t i = 0; i < served.size(); ++i) {
      async::Spawn(loops[i % loops.size()]->Get(), Caller(static_cast<int>(i)),
                   [this](std::exception_ptr) { ++finished; });
    }
  }
  ~SteadyLoad() {
    stop.store(true);
    EXPECT_TRUE(Eventually([&] { return finished.load() == static_cast<int>(served.size()); }));
    EXPECT_EQ(failures.load(), 0);
  }
  SteadyLoad(const SteadyLoad&) = delete;
  SteadyLoad& operator=(const SteadyLoad&) = delete;

  Task<void> Caller(int i) {
    while (!stop.load()) {
      auto r = co_await pool.QueryRow("SELECT ?", i);
      if (!r || r->Get<std::int64_t>(0).value_or(-1) != i) ++failures;
      served[static_cast<std::size_t>(i)].fetch_add(1);
      co_await LetOthersRun{};
    }
  }
  bool EveryoneServed(std::int64_t n) const {
    return std::all_of(served.begin(), served.end(), [n](const auto& s) { return s.load() >= n; });
  }
};

// A loop whose callers keep every connection busy still lets a caller of another loop in: that
// one waits its turn, then a connection moves to it, while the busy loop's callers go on.
TEST_F(SqlAsyncPoolTest, ACallerOfAnotherLoopGetsAConnectionFromABusyLoop) {
  auto pool = OpenPool();
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  std::vector<std::unique_ptr<async::LoopThread>> busy;
  busy.push_back(std::make_unique<async::LoopThread>());
  async::LoopThread other;
  SteadyLoad load(pool, busy, 6);
  ASSERT_TRUE(Eventually([&] { return load.EveryoneServed(20) && pool.Stats().open == 2; }));
  const auto moved = pool.Stats().movedBetweenLoops;
  const auto waits = pool.Stats().waitCount;

  auto one = [&]() -> Task<bool> {
    auto r = co_await pool.QueryRow("SELECT 41 + 1");
    co_return r && r->GetInt64(0).value_or(0) == 42;
  };
  EXPECT_TRUE(BlockOn(other.Get(), one()));
  EXPECT_FALSE(load.stop.load());
  EXPECT_GT(pool.Stats().waitCount, waits) << "the busy loop's callers wait too";
  EXPECT_GE(pool.Stats().movedBetweenLoops, moved + 1);
  EXPECT_LE(pool.Stats().open, 2);
}

// Under a saturated load on several loops, each loop serves its own callers with the connections
// it has: once every loop has some, none moves between loops while callers keep waiting.
TEST_F(SqlAsyncPoolTest, SaturatedLoopsKeepTheirConnections) {
  auto pool = OpenPool();
  pool.SetMaxOpenConns(8);
  pool.SetMaxIdleConns(8);
  std::vector<std::unique_ptr<async::LoopThread>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<async::LoopThread>());
  SteadyLoad load(pool, loops, 3);
  ASSERT_TRUE(Eventually([&] { return load.EveryoneServed(50); }));  // the warm-up
  const auto before = pool.Stats();
  ASSERT_TRUE(Eventually([&] { return load.EveryoneServed(300); }));
  const auto after = pool.Stats();
  EXPECT_GT(after.waitCount, before.waitCount) << "the load should saturate the pool";
  EXPECT_EQ(after.movedBetweenLoops, before.movedBetweenLoops);
  EXPECT_EQ(after.opened, before.opened);
  EXPECT_LE(after.open, 8);
}

TEST(SqlAsyncPoolRestartTest, PoolSurvivesAServerRestart) {
  std::string error;
  testsupport::PrivateServer server(&error);
  if (error.find("not installed") != std::string::npos) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  auto opened = sql::AsyncPool::Open(server.Options());
  ASSERT_TRUE(opened) << opened.error().Text();
  sql::AsyncPool pool = std::move(*opened);
  pool.SetMaxIdleConns(4);
  async::LoopThread loop;

  auto setup = [&]() -> Task<bool> {
    co_return (co_await pool.Exec("CREATE TABLE kept (n INT)")) &&
        (co_await pool.Exec("INSERT INTO kept VALUES (?)", 7));
  };
  ASSERT_TRUE(BlockOn(loop.Get(), setup()));
  auto read = [&]() -> Task<errors::Result<std::int64_t>> {
    auto r = co_await pool.QueryRow("SELECT n FROM kept");
    if (!r) co_return errors::Fail(r.error());
    co_return r->Get<std::int64_t>(0);
  };

  server.Kill(SIGKILL);
  {
    testsupport::StatementLogCapture log;
    auto down = BlockOn(loop.Get(), read());
    ASSERT_FALSE(down);
    EXPECT_TRUE(errors::Is(down.error(), sql::ErrBadConn)) << down.error().Text();
    auto begin = BlockOn(loop.Get(), [&]() -> Task<bool> { co_return (co_await pool.Begin()).has_value(); }());
    EXPECT_FALSE(begin);
    EXPECT_EQ(pool.Stats().open, 0);
    EXPECT_GE(log.Lines().size(), 2u);
  }
  ASSERT_TRUE(server.Start(&error)) << error;
  auto up = BlockOn(loop.Get(), read());
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(*up, 7);
}

}  // namespace
