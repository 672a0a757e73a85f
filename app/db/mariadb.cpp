#include "db/mariadb.h"

#include "db/repo_handle.h"

#include <async/loop.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "proclog/proclog.h"

namespace db {
namespace {

std::mutex& HandleMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<sql::Pool>& Handle() {
  static std::shared_ptr<sql::Pool> handle;
  return handle;
}

std::atomic<sql::AsyncPool*> asyncHandle{nullptr};

// Every awaitable pool ever set, so that a pointer handed out stays valid.
std::vector<std::shared_ptr<sql::AsyncPool>>& AsyncPools() {
  static std::vector<std::shared_ptr<sql::AsyncPool>> pools;
  return pools;
}

// The blocking handle behind the awaitable interface, made whenever the handle is set; every one
// ever made is kept, as for the awaitable pools.
std::atomic<sql::AsyncQueryer*> blockingAsAsync{nullptr};

void SetHandleLocked(std::shared_ptr<sql::Pool> pool) {
  static std::vector<RepoHandle> kept;
  if (pool) {
    kept.emplace_back(pool);
    blockingAsAsync.store(*kept.back().Get(), std::memory_order_release);
  } else {
    blockingAsAsync.store(nullptr, std::memory_order_release);
  }
  Handle() = std::move(pool);
}

void SetAsyncLocked(std::shared_ptr<sql::AsyncPool> pool) {
  asyncHandle.store(pool.get());
  if (pool) AsyncPools().push_back(std::move(pool));
}

sql::Options OptionsOf(const config::DatabaseConfig& cfg) {
  sql::Options options;
  options.host = cfg.Host;
  options.port = cfg.Port;
  options.user = cfg.User;
  options.password = cfg.Password;
  options.database = cfg.Name;
  return options;
}

}  // namespace

const errors::Error ErrNoDatabase = errors::Error::New("no database connection");

errors::Result<std::shared_ptr<sql::Pool>> newMySQLDB(const config::DatabaseConfig& cfg) {
  // The connection text of GetDSN is not parsed back: its fields go to the driver one by one, so a
  // password holding ':' or '@' reaches the server unchanged.
  auto pool = sql::Pool::Open(OptionsOf(cfg));
  if (!pool) return errors::Fail(errors::Wrapf(pool.error(), "failed to connect to database"));
  auto handle = std::make_shared<sql::Pool>(std::move(*pool));

  handle->SetMaxIdleConns(cfg.MaxIdleConns);
  handle->SetMaxOpenConns(cfg.MaxOpenConns);
  handle->SetConnMaxLifetime(cfg.ConnMaxLifetime);

  proclog::Print("✓ Database connection established successfully");
  return handle;
}

void Init(const config::DatabaseConfig& cfg) {
  std::lock_guard lock(HandleMutex());
  if (Handle()) return;
  auto pool = newMySQLDB(cfg);
  if (!pool) {
    proclog::Error("⚠️ No connection to database was possible to establish", {{"error", pool.error().Text()}});
    return;
  }
  // The awaitable pool draws on the blocking one's limits: together they hold MaxOpenConns.
  SetAsyncLocked(std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(**pool)));
  SetHandleLocked(std::move(*pool));
}

std::shared_ptr<sql::Pool> Get() {
  std::lock_guard lock(HandleMutex());
  return Handle();
}

errors::Result<std::shared_ptr<sql::Pool>> Require() {
  auto pool = Get();
  if (!pool) return errors::Fail(ErrNoDatabase);
  return pool;
}

void SetForTesting(std::shared_ptr<sql::Pool> pool) {
  std::lock_guard lock(HandleMutex());
  SetHandleLocked(std::move(pool));
  SetAsyncLocked(nullptr);
}

sql::AsyncPool* GetAsync() { return asyncHandle.load(std::memory_order_acquire); }

errors::Result<sql::AsyncQueryer*> Awaitable() {
  if (async::CurrentLoop() != nullptr) {
    if (sql::AsyncPool* pool = GetAsync()) return pool;
  }
  if (sql::AsyncQueryer* blocking = blockingAsAsync.load(std::memory_order_acquire)) return blocking;
  return errors::Fail(ErrNoDatabase);
}

void SetAsyncForTesting(std::shared_ptr<sql::AsyncPool> pool) {
  std::lock_guard lock(HandleMutex());
  SetAsyncLocked(std::move(pool));
}

}  // namespace db
