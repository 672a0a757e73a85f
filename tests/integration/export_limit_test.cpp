// The export slots through a real server and MariaDB: with the export's table locked, so that every
// admitted export waits inside its statement, a customer's third export and the instance's ninth are
// refused with 429 and Retry-After, a JSON report still answers, the admitted exports finish whole
// once the lock goes, and every slot comes back: after a failure, and after a client that left.

#include "db/mariadb.h"
#include "delivery/locals.h"
#include "delivery/middleware/language.h"
#include "delivery/web/api/restricted/repo.h"
#include "delivery/web/error_handler.h"
#include "service/langsService/service.h"

#include "support/http_client.h"
#include "support/suite_database.h"

#include <async/run_sync.h>
#include <async/task.h>
#include <sql/async_pool.h>
#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using service::langsService::LangSrv;

constexpr const char* kUserHeader = "X-Test-Customer";
constexpr const char* kExport = "/api/v1/restricted/repo/get-issues.csv?repoID=5&year=2024&quarter=1";
constexpr std::uint64_t kCustomers = 5;

class ExportLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!db.Open() || !db.ApplySourceFile("db/seed/translations.sql")) return;
    if (!db.Exec("INSERT INTO repository (id, name) VALUES (5, 'five')")) return;
    if (!db.Exec("INSERT INTO `user` (id, name, full_name) VALUES (1, 'ann', 'Ann')")) return;
    if (!db.Exec("INSERT INTO issue (id, repo_id, name, created_unix) VALUES (50, 5, 'first', 1704268800)")) return;
    if (!db.Exec("INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted)"
                 " VALUES (50, 1, 1706745600, 5400, 0)")) {
      return;
    }
    for (std::uint64_t id = 1; id <= kCustomers; ++id) {
      if (!db.Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, 5)", {id})) return;
    }
  }
  static void TearDownTestSuite() {
    db::SetForTesting(nullptr);
    db::SetAsyncForTesting(nullptr);
    db.Close();
  }

  void SetUp() override {
    KELVRA_SUITE_DATABASE_OR_SKIP(db);
    db::SetForTesting(db->Shared());
    db::SetAsyncForTesting(std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(db->Pool())));
    auto loaded = async::RunSync(LangSrv.LoadTranslations());
    ASSERT_TRUE(loaded) << loaded.error().Text();
  }

  // The statements of this database that wait for the locked table.
  static std::int64_t Waiting() {
    auto row = db->Pool().QueryRow(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = DATABASE() AND STATE LIKE 'Waiting for "
        "table%'");
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }
  // Polls until `n` exports wait in their statement; false after 30 s.
  static bool WaitFor(std::int64_t n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (Waiting() == n) return true;
    }
    return false;
  }

  static inline testsupport::SuiteDatabase db;
};

std::optional<testsupport::HttpResponse> Export(std::uint16_t port, std::uint64_t customer) {
  return testsupport::Fetch(port, "GET", kExport, {{kUserHeader, std::to_string(customer)}});
}

// The report routes on loopback, the customer given by the test header.
class ExportServer {
 public:
  ExportServer() : app_(web::Options{.errorHandler = delivery::web::customErrorHandler, .ioThreads = 2}) {
    app_.Use(delivery::middleware::LanguageMiddleware());
    web::Router restricted =
        app_.Group("/api/v1").Group("/restricted", [](web::Ctx& c) -> async::Task<web::MaybeError> {
          const std::uint64_t id = std::stoull(std::string(c.Header(kUserHeader)));
          auto& locals = c.Locals<delivery::Locals>();
          locals.userID = id;
          locals.user.emplace().UserID = id;
          locals.sessionID = 1;
          co_return co_await c.Next();
        });
    web::Router repo = restricted.Group("/repo");
    delivery::web::api::restricted::RepoHandlerRoutes(repo);
    if (auto port = app_.Bind("127.0.0.1", 0)) {
      port_ = *port;
      serving_ = std::thread([this] { (void)app_.Serve(); });
    }
  }
  ~ExportServer() {
    if (!serving_.joinable()) return;
    (void)app_.Shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  ExportServer(const ExportServer&) = delete;
  ExportServer& operator=(const ExportServer&) = delete;

  // 0 when it could not listen.
  std::uint16_t Port() const { return port_; }

 private:
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

TEST_F(ExportLimitTest, ExportsBeyondTheSlotsAreRefusedUntilTheRunningOnesEnd) {
  const ExportServer server;
  ASSERT_NE(server.Port(), 0);

  std::vector<std::future<std::optional<testsupport::HttpResponse>>> admitted;
  std::vector<std::optional<testsupport::HttpResponse>> refused;
  std::optional<testsupport::HttpResponse> json;
  {
    // One connection holds the lock; every admitted export waits in its statement for it.
    auto locker = db->Pool().Begin();
    ASSERT_TRUE(locker) << locker.error().Text();
    ASSERT_TRUE(locker->Exec("LOCK TABLES tracked_time WRITE"));
    for (int i = 0; i < 2; ++i) admitted.push_back(std::async(std::launch::async, Export, server.Port(), 1));
    EXPECT_TRUE(WaitFor(2));
    refused.push_back(Export(server.Port(), 1));  // the customer's third
    for (std::uint64_t customer = 2; customer <= 4; ++customer) {
      for (int i = 0; i < 2; ++i) admitted.push_back(std::async(std::launch::async, Export, server.Port(), customer));
    }
    EXPECT_TRUE(WaitFor(8));
    refused.push_back(Export(server.Port(), kCustomers));  // the instance's ninth
    json = testsupport::Fetch(server.Port(), "GET", "/api/v1/restricted/repo/get-repos", {{kUserHeader, "1"}});
    EXPECT_TRUE(locker->Exec("UNLOCK TABLES"));
  }
  for (auto& pending : admitted) {
    const auto reply = pending.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->Header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_NE(reply->body.find("\r\n50,first,"), std::string::npos) << reply->body;
  }
  for (const auto& reply : refused) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429) << reply->body;
    EXPECT_EQ(reply->Header("Retry-After"), "5");
    EXPECT_EQ(reply->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(nlohmann::ordered_json::parse(reply->body),
              (nlohmann::ordered_json{{"error", "Too many requests. Please try again later"}}));
  }
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body, "[5]");
  // Every slot was given back, by the refused exports too: one at a time, each customer's exports
  // that fail after taking their slot (a repository without a grant), then the export, are answered.
  for (std::uint64_t customer = 1; customer <= kCustomers; ++customer) {
    SCOPED_TRACE(customer);
    for (int i = 0; i < 3; ++i) {
      const auto denied = testsupport::Fetch(server.Port(), "GET",
                                             "/api/v1/restricted/repo/get-issues.csv?repoID=6&year=2024&quarter=1",
                                             {{kUserHeader, std::to_string(customer)}});
      ASSERT_TRUE(denied);
      EXPECT_EQ(denied->status, 400) << denied->body;
    }
    const auto again = Export(server.Port(), customer);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
  }
}

// An export whose client has gone gives its slot back: with the customer's two exports waiting
// in their statement and their clients closed, the customer's exports are answered once the lock
// goes (polled, since nothing tells the client when the server noticed).
TEST_F(ExportLimitTest, AnExportWhoseClientLeftGivesItsSlotBack) {
  const ExportServer server;
  ASSERT_NE(server.Port(), 0);
  {
    auto locker = db->Pool().Begin();
    ASSERT_TRUE(locker) << locker.error().Text();
    ASSERT_TRUE(locker->Exec("LOCK TABLES tracked_time WRITE"));
    std::vector<std::unique_ptr<testsupport::HttpClient>> leaving;
    for (int i = 0; i < 2; ++i) {
      leaving.push_back(std::make_unique<testsupport::HttpClient>(server.Port()));
      ASSERT_TRUE(leaving.back()->Send(testsupport::BuildRequest("GET", kExport, {{kUserHeader, "2"}})));
    }
    ASSERT_TRUE(WaitFor(2));
    const auto third = Export(server.Port(), 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status, 429);
    for (auto& client : leaving) client->Close();
    EXPECT_TRUE(locker->Exec("UNLOCK TABLES"));
  }
  // Two at once, so that a slot still held refuses one of them.
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !answered && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto first = std::async(std::launch::async, Export, server.Port(), 2);
    auto second = std::async(std::launch::async, Export, server.Port(), 2);
    const auto a = first.get();
    const auto b = second.get();
    answered = a && b && a->status == 200 && b->status == 200;
  }
  EXPECT_TRUE(answered);
}

}  // namespace
