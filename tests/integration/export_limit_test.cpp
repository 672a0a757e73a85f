// The export slots through a real server and MariaDB: with the export's table locked, so that every
// admitted export waits inside its statement, a customer's third export and the instance's ninth are
// refused with 429 and Retry-After, a JSON report still answers, the admitted exports finish whole
// once the lock goes, and every slot comes back: after a failure, and after a client that left.
// Then the download as a stream: thousands of rows equal to the JSON report's as Python's csv module
// reads them, a client that stops reading holds the server's memory flat, and a client that closes
// half-way frees its slot and its database connection.

#include "db/mariadb.h"
#include "delivery/locals.h"
#include "delivery/middleware/language.h"
#include "delivery/web/api/restricted/repo.h"
#include "delivery/web/error_handler.h"
#include "service/langsService/service.h"

#include "support/command.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/suite_database.h"

#include <async/run_sync.h>
#include <async/task.h>
#include <sql/async_pool.h>
#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own count of live heap bytes (g++ 12 ships no header for it).
extern "C" std::size_t
__sanitizer_get_current_allocated_bytes();  // NOLINT(bugprone-reserved-identifier): the runtime's name
#endif

namespace {

using service::langsService::LangSrv;

constexpr const char* kUserHeader = "X-Test-Customer";
constexpr const char* kExport = "/api/v1/restricted/repo/get-issues.csv?repoID=5&year=2024&quarter=1";
constexpr std::uint64_t kCustomers = 5;
// The customers of the streamed downloads, of repository 7.
constexpr std::uint64_t kStreamer = 11;
constexpr const char* kLargeExport = "/api/v1/restricted/repo/get-issues.csv?repoID=7&year=2024&quarter=1";
constexpr std::size_t kLargeRows = 70'000;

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
    // Repository 7 for the streamed downloads: in Q1 2024 70,000 rows of long names (about 20 MB,
    // far more than the sockets hold), in Q2 10,000 rows of names that need quoting or neutralising.
    const char* large[] = {
        "INSERT INTO repository (id, owner_name, name) VALUES (7, 'big', 'seven')",
        "INSERT INTO `user` (id, name, full_name) VALUES (2, 'bob', 'Bob')",
        "INSERT INTO issue (id, repo_id, name, created_unix)"
        " SELECT 700000 + seq, 7, CONCAT('big ', seq, ' ', REPEAT('n', 240)), 1704268800 + seq FROM seq_1_to_35000",
        "INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted)"
        " SELECT 700000 + seq, 1 + seq % 2, 1706745600, 60 * seq, 0 FROM seq_1_to_70000",
        "INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted)"
        " SELECT 700000 + seq, 2 - seq % 2, 1706745600, 7, 0 FROM seq_1_to_35000",
        "INSERT INTO issue (id, repo_id, name, created_unix)"
        " SELECT 800000 + seq, 7, ELT(1 + seq % 6, CONCAT('plain ', seq), CONCAT('with, comma ', seq),"
        " CONCAT('with \"quotes\" ', seq), CONCAT('=SUM(', seq, ')'), CONCAT('two\r\nlines ', seq),"
        " CONCAT('Zażółć ', seq)), 1715774400 + seq FROM seq_1_to_5000",
        "INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted)"
        " SELECT 800000 + seq, 1, 1715778000, 900 + seq, 0 FROM seq_1_to_5000",
        "INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted)"
        " SELECT 800000 + seq, 2, 1715781600, 1000, seq % 3 = 0 FROM seq_1_to_5000",
    };
    for (const char* statement : large) {
      if (!db.Exec(statement)) return;
    }
    for (std::uint64_t id = kStreamer; id <= kStreamer + 1; ++id) {
      if (!db.Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, 7)", {id})) return;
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
    async_ = std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(db->Pool()));
    db::SetAsyncForTesting(async_);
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

  // Connections of the server's pool in use.
  std::int64_t InUse() const { return async_->Stats().inUse; }
  // Statements of this database that run the issues report now.
  static std::int64_t ReportsRunning() {
    auto row = db->Pool().QueryRow(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = DATABASE() AND INFO LIKE "
        "'%total_hours_spent%' AND ID <> CONNECTION_ID()");
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

  static inline testsupport::SuiteDatabase db;
  std::shared_ptr<sql::AsyncPool> async_;
};

// With a generous wait for each read: downloads of 20 MB run side by side on a loaded machine.
std::optional<testsupport::HttpResponse> Download(std::uint16_t port, std::uint64_t customer, const char* target) {
  testsupport::HttpClient client(port, std::chrono::seconds(60));
  if (!client.Send(testsupport::BuildRequest("GET", target, {{kUserHeader, std::to_string(customer)}}))) {
    return std::nullopt;
  }
  return client.ReadResponse();
}

std::optional<testsupport::HttpResponse> Export(std::uint16_t port, std::uint64_t customer) {
  return Download(port, customer, kExport);
}

// The heap in use by the process (the server runs in it), without what the sanitizers hold back.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The CSV rows as Python's csv module reads them, as a JSON array of arrays.
nlohmann::json ParsedByPython(const std::string& csv) {
  const std::string path = ::testing::TempDir() + "/stream-" + std::to_string(getpid()) + ".csv";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    std::fwrite(csv.data(), 1, csv.size(), f);
    std::fclose(f);
  }
  const auto result = testsupport::RunCommand({"python3", "-c",
                                               "import csv, json, sys\n"
                                               "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                               "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                               path});
  std::remove(path.c_str());
  EXPECT_EQ(result.status, 0) << result.output;
  return nlohmann::json::parse(result.output, nullptr, false);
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
    for (auto& client : leaving) client->Abandon();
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

TEST_F(ExportLimitTest, AStreamedDownloadHoldsEveryRowOfTheJSONReport) {
  if (!testsupport::FindOnPath("python3")) GTEST_SKIP() << "python3 is not installed";
  const ExportServer server;
  ASSERT_NE(server.Port(), 0);
  const auto csv =
      Download(server.Port(), kStreamer, "/api/v1/restricted/repo/get-issues.csv?repoID=7&year=2024&quarter=2");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->status, 200) << csv->body;
  EXPECT_EQ(csv->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(csv->Header("Content-Disposition"), "attachment; filename=\"issues_big-seven_2024_Q2.csv\"");
  const auto page = Download(server.Port(), kStreamer,
                             "/api/v1/restricted/repo/get-issues?repoID=7&year=2024&quarter=2&page_number=1"
                             "&elements_per_page=100000");
  ASSERT_TRUE(page);
  const auto rows = nlohmann::json::parse(page->body, nullptr, false)["items"];
  // 10,000 entries, of which bob's every third is deleted and counts nowhere.
  ASSERT_EQ(rows.size(), 8'334U);
  const auto parsed = ParsedByPython(csv->body);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), rows.size() + 1);
  EXPECT_EQ(parsed[0],
            nlohmann::json::array({"IssueID", "IssueName", "CreatedDate", "TotalHoursSpent", "UserID", "UserName"}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    std::string name = row["IssueName"];
    if (name.front() == '=') name = "'" + name;
    ASSERT_EQ(parsed[i + 1],
              nlohmann::json::array({row["IssueID"].dump(), name, row["CreatedDate"], row["TotalHoursSpent"].dump(),
                                     row["UserID"].dump(), row["UserName"]}))
        << i;
  }
}

TEST_F(ExportLimitTest, AClientThatStopsReadingHoldsTheServersMemoryFlat) {
  const ExportServer server;
  ASSERT_NE(server.Port(), 0);
  const std::size_t before = HeapInUse();
  testsupport::HttpClient slow(server.Port(), std::chrono::seconds(120));
  ASSERT_TRUE(slow.Send(testsupport::BuildRequest("GET", kLargeExport, {{kUserHeader, std::to_string(kStreamer)}})));
  ASSERT_FALSE(slow.WaitClosed(std::chrono::seconds(30)));  // the download has begun
  // Until the server stands still, held back by the socket.
  std::size_t last = 0;
  int still = 0;
  std::size_t peak = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    const std::size_t now = HeapInUse();
    peak = std::max(peak, now);
    still = now == last ? still + 1 : 0;
    last = now;
    return still >= 20;
  }));
  // The download is about 20 MB; the server holds a few chunks of it and the rows of one fetch.
  EXPECT_LT(peak > before ? peak - before : 0, 8U * 1024 * 1024);
  EXPECT_EQ(InUse(), 1);
  const auto whole = slow.ReadResponse();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body;
  EXPECT_GT(whole->body.size(), 19'000'000U);
  EXPECT_EQ(static_cast<std::size_t>(std::count(whole->body.begin(), whole->body.end(), '\n')), kLargeRows + 1);
  EXPECT_TRUE(testsupport::Eventually([&] { return InUse() == 0; }));
}

TEST_F(ExportLimitTest, AClientThatClosesHalfWayFreesItsSlotAndItsConnection) {
  const ExportServer server;
  ASSERT_NE(server.Port(), 0);
  const auto request = testsupport::BuildRequest("GET", kLargeExport, {{kUserHeader, std::to_string(kStreamer)}});
  std::vector<std::unique_ptr<testsupport::HttpClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<testsupport::HttpClient>(server.Port()));
    ASSERT_TRUE(stalled.back()->Send(request));
    ASSERT_FALSE(stalled.back()->WaitClosed(std::chrono::seconds(30)));  // its download has begun
  }
  const auto third = Download(server.Port(), kStreamer, kLargeExport);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 429);
  EXPECT_EQ(InUse(), 2);
  stalled[0]->Abandon();  // unread bytes: the kernel resets the connection
  // The slot comes back: the customer's next download is admitted, and runs whole.
  std::optional<testsupport::HttpResponse> next;
  ASSERT_TRUE(testsupport::Eventually([&] {
    next = Download(server.Port(), kStreamer, kLargeExport);
    return next && next->status == 200;
  }));
  EXPECT_EQ(static_cast<std::size_t>(std::count(next->body.begin(), next->body.end(), '\n')), kLargeRows + 1);
  // The connection of the download that was left: only the one still stalled is held.
  EXPECT_TRUE(testsupport::Eventually([&] { return InUse() == 1; }));
  stalled[1]->Abandon();
  EXPECT_TRUE(testsupport::Eventually([&] { return InUse() == 0 && ReportsRunning() == 0; }));
  // The instance goes on: a second customer runs two at once.
  auto a = std::async(std::launch::async, Download, server.Port(), kStreamer + 1, kLargeExport);
  auto b = std::async(std::launch::async, Download, server.Port(), kStreamer + 1, kLargeExport);
  for (auto* f : {&a, &b}) {
    const auto reply = f->get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

// The XLSX is made as it is sent, from a cursor over the period's entries: clients that leave
// mid-download give back their slots and connections, and the next file of the same 70,000
// entries arrives whole, every entry in it.
TEST_F(ExportLimitTest, AnXLSXStreamsFromItsCursorAndAClientThatLeavesGivesBackItsSlot) {
  const auto probe = testsupport::RunCommand({"/usr/bin/python3", "-c", "import openpyxl"});
  if (probe.status != 0) FAIL() << "python3-openpyxl is missing (scripts/deps installs it): " << probe.output;
  const ExportServer server;
  ASSERT_NE(server.Port(), 0);
  constexpr const char* kXLSX = "/api/v1/restricted/repo/report.xlsx?repoID=7&from=2024-02-01&to=2024-02-01&tz=UTC";
  const auto request = testsupport::BuildRequest("GET", kXLSX, {{kUserHeader, std::to_string(kStreamer)}});
  std::vector<std::unique_ptr<testsupport::HttpClient>> leaving;
  for (int i = 0; i < 2; ++i) {
    leaving.push_back(std::make_unique<testsupport::HttpClient>(server.Port()));
    ASSERT_TRUE(leaving.back()->Send(request));
    ASSERT_FALSE(leaving.back()->WaitClosed(std::chrono::seconds(30)));  // its download has begun
  }
  for (auto& client : leaving) client->Abandon();
  EXPECT_TRUE(testsupport::Eventually([&] { return InUse() == 0; }));
  std::optional<testsupport::HttpResponse> whole;
  ASSERT_TRUE(testsupport::Eventually([&] {
    whole = Download(server.Port(), kStreamer, kXLSX);
    return whole && whole->status == 200;
  }));
  EXPECT_EQ(whole->Header("Transfer-Encoding"), "chunked");
  const std::string path = ::testing::TempDir() + "/stream-" + std::to_string(getpid()) + ".xlsx";
  std::ofstream(path, std::ios::binary) << whole->body;
  const auto read = testsupport::RunCommand({"/usr/bin/python3", "-c",
                                             "import sys, zipfile, openpyxl\n"
                                             "assert zipfile.ZipFile(sys.argv[1]).testzip() is None\n"
                                             "ws = openpyxl.load_workbook(sys.argv[1], read_only=True)['Entries']\n"
                                             "rows = list(ws.values)\n"
                                             "print(len(rows), sum(r[5] for r in rows[1:]), rows[1][2])\n",
                                             path});
  std::remove(path.c_str());
  ASSERT_EQ(read.status, 0) << read.output;
  // A header and 70,000 entries (those of issues the tracker has): 35,000 of 60 * n seconds and
  // 35,000 of 7.
  const double hours = (60.0 * 35'000 * 35'001 / 2 + 7.0 * 35'000) / 3600;
  std::istringstream got(read.output);
  std::size_t rows = 0;
  std::string firstIssue;
  double sum = 0;
  got >> rows >> sum >> firstIssue;
  EXPECT_EQ(rows, 70'001U);
  EXPECT_EQ(firstIssue, "big");
  EXPECT_NEAR(sum, hours, 1e-6 * hours);
}

}  // namespace
