#include "db/mariadb.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "proclog/proclog.h"
#include "sql/observer.h"
#include "utils/telemetry/telemetry.h"

namespace db {
namespace {

std::mutex& HandleMutex() {
  static std::mutex mu;
  return mu;
}

// The process's database, and what it was made of (guarded by HandleMutex).
std::atomic<sql::Database*> current{nullptr};
std::shared_ptr<sql::Pool> currentPool;

// Every handle ever set, so that a pointer handed out stays valid.
std::vector<std::shared_ptr<sql::Database>>& Kept() {
  static std::vector<std::shared_ptr<sql::Database>> kept;
  return kept;
}

void SetLocked(std::shared_ptr<sql::Database> database) {
  current.store(database.get(), std::memory_order_release);
  if (database) Kept().push_back(std::move(database));
}

void CountConnection(sql::ConnectionEvent event) {
  if (event == sql::ConnectionEvent::kOpened) {
    utils::telemetry::CountDbConnectionOpened();
  } else {
    utils::telemetry::CountDbConnectionClosed(sql::CloseReason(event));
  }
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

errors::Result<std::shared_ptr<sql::Database>> newMySQLDB(const config::DatabaseConfig& cfg) {
  // The connection text of GetDSN is not parsed back: its fields go to the driver one by one, so a
  // password holding ':' or '@' reaches the server unchanged.
  sql::SetConnectionObserver(&CountConnection);  // the first connection counts too
  auto opened = sql::Database::Open(OptionsOf(cfg));
  if (!opened) return errors::Fail(errors::Wrapf(opened.error(), "failed to connect to database"));
  auto database = std::make_shared<sql::Database>(std::move(*opened));

  // The awaitable pool draws on the blocking one's limits: together they hold MaxOpenConns.
  database->SetMaxIdleConns(cfg.MaxIdleConns);
  database->SetMaxOpenConns(cfg.MaxOpenConns);
  database->SetConnMaxLifetime(cfg.ConnMaxLifetime);

  proclog::Print("✓ Database connection established successfully");
  return database;
}

void Init(const config::DatabaseConfig& cfg) {
  std::lock_guard lock(HandleMutex());
  if (current.load() != nullptr) return;
  auto database = newMySQLDB(cfg);
  if (!database) {
    proclog::Error("⚠️ No connection to database was possible to establish", {{"error", database.error().Text()}});
    return;
  }
  currentPool = (*database)->BlockingPool();
  SetLocked(std::move(*database));
}

sql::Database* Get() { return current.load(std::memory_order_acquire); }

void SetForTesting(std::shared_ptr<sql::Pool> pool) {
  std::lock_guard lock(HandleMutex());
  currentPool = pool;
  SetLocked(pool ? std::make_shared<sql::Database>(std::move(pool), nullptr) : nullptr);
}

void SetAsyncForTesting(std::shared_ptr<sql::AsyncPool> pool) {
  std::lock_guard lock(HandleMutex());
  if (!pool && !currentPool) {
    SetLocked(nullptr);
    return;
  }
  SetLocked(std::make_shared<sql::Database>(currentPool, std::move(pool)));
}

}  // namespace db
