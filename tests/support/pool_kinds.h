#pragma once

// The two pool kinds behind the one interface (sql::Database), for typed tests that run a
// scenario once over each: the blocking pool, its statements run in place as off any loop, and
// the awaitable pool, its statements awaited on an event loop.
//
//   TYPED_TEST_SUITE(MyTest, testsupport::PoolKinds, testsupport::PoolKindNames);
//   auto db = TypeParam::Open(options);  ...  kind.Run(SomeTask(*db));

#include <async/loop.h>
#include <async/run_sync.h>
#include <async/task.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "sql/async_pool.h"
#include "sql/database.h"
#include "sql/pool.h"

namespace testsupport {

// The blocking pool; Run runs a task in place, as off any loop.
struct BlockingKind {
  static errors::Result<sql::Database> Open(const sql::Options& options) {
    auto pool = sql::Pool::Open(options);
    if (!pool) return errors::Fail(pool.error());
    return sql::Database(std::make_shared<sql::Pool>(std::move(*pool)), nullptr);
  }
  template <class T>
  T Run(async::Task<T> task) {
    return async::RunSync(std::move(task));
  }
};

// The awaitable pool; Run awaits a task on an event loop of its own.
struct AwaitableKind {
  static errors::Result<sql::Database> Open(const sql::Options& options) {
    auto pool = sql::AsyncPool::Open(options);
    if (!pool) return errors::Fail(pool.error());
    return sql::Database(nullptr, std::make_shared<sql::AsyncPool>(std::move(*pool)));
  }
  template <class T>
  T Run(async::Task<T> task) {
    return async::BlockOn(loop.Get(), std::move(task));
  }
  async::LoopThread loop;
};

// Test names: Blocking, Awaitable.
class PoolKindNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, BlockingKind> ? "Blocking" : "Awaitable";
  }
};

using PoolKinds = ::testing::Types<BlockingKind, AwaitableKind>;

}  // namespace testsupport
