// The counters of the limits on guessing under requests that reach one counter at once, as a
// flood of log-ins does: every hit gets the count that it made, and a hit never fails because
// a success cleared the counter meanwhile.

#include "repository/guess_counter_repo.h"

#include "support/test_database.h"

#include <async/run_sync.h>
#include <sql/log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;

constexpr auto kWindow = std::chrono::minutes(5);

// Runs every task on a thread of its own, all released at once.
void Together(const std::vector<std::function<void()>>& tasks) {
  std::latch start(static_cast<std::ptrdiff_t>(tasks.size()));
  std::vector<std::thread> threads;
  for (const auto& task : tasks) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      task();
    });
  }
  for (auto& t : threads) t.join();
}

class GuessCounterRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    sql::SetLogSink([this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      failedStatements_.emplace_back(line);
    });
  }
  void TearDown() override { sql::SetLogSink({}); }

  std::vector<std::string> FailedStatements() {
    const std::lock_guard lock(mutex_);
    return failedStatements_;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::mutex mutex_;
  std::vector<std::string> failedStatements_;
};

// Hits that race on one counter, the first ones on a row that does not exist yet, each get a
// count of their own: together exactly 1 to their number.
TEST_F(GuessCounterRaces, RacingHitsEachGetTheCountTheyMade) {
  const repository::GuessCounterRepo counters(db::RepoHandle(db_->Shared()));
  const repository::GuessCounterKey key{"login_client", std::string(64, 'r')};
  constexpr int kThreads = 8;
  constexpr int kHits = 40;
  const auto now = Clock::now();
  std::mutex mutex;
  std::vector<std::int64_t> counts;
  std::atomic<int> failures{0};
  std::vector<std::function<void()>> tasks(kThreads, [&] {
    for (int i = 0; i < kHits; ++i) {
      auto count = async::RunSync(counters.Hit(key, now, kWindow));
      if (!count) {
        ++failures;
        continue;
      }
      const std::lock_guard lock(mutex);
      counts.push_back(count->Hits);
    }
  });
  Together(tasks);
  EXPECT_EQ(failures.load(), 0);
  std::sort(counts.begin(), counts.end());
  std::vector<std::int64_t> expected(kThreads * kHits);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i) + 1;
  EXPECT_EQ(counts, expected);
  const auto lines = FailedStatements();
  EXPECT_TRUE(lines.empty()) << lines.size() << " failed statements, the first: " << lines.front();
}

// Log-ins that begin while others end: hits beside successes that clear the counter and attempts
// that take their hit back. No hit fails, each counts at least itself, and nothing is logged as
// a failed statement.
TEST_F(GuessCounterRaces, HitsHoldWhileTheCounterIsClearedAndTakenBack) {
  const repository::GuessCounterRepo counters(db::RepoHandle(db_->Shared()));
  const repository::GuessCounterKey key{"login_pair", std::string(64, 'c')};
  constexpr int kRounds = 150;
  const auto now = Clock::now();
  std::atomic<int> failures{0};
  std::atomic<int> uncounted{0};
  const auto hitting = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto count = async::RunSync(counters.Hit(key, now, kWindow));
      if (!count) {
        ++failures;
      } else if (count->Hits < 1) {
        ++uncounted;
      }
    }
  };
  const auto clearing = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!(i % 2 == 0 ? async::RunSync(counters.Clear(key)) : async::RunSync(counters.Unhit(key)))) ++failures;
    }
  };
  Together({hitting, hitting, hitting, clearing, clearing});
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(uncounted.load(), 0);
  const auto lines = FailedStatements();
  EXPECT_TRUE(lines.empty()) << lines.size() << " failed statements, the first: " << lines.front();
}

}  // namespace
