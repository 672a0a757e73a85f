// The report endpoints on /api/v1/restricted/repo over a real database: parameter parsing and its
// order, the catalogue's error replies in the request's language, and the success bodies. The
// customer's id comes from a stand-in for the authentication middleware that reads it from a
// test header.

#include "db/mariadb.h"
#include "delivery/locals.h"
#include "delivery/middleware/language.h"
#include "delivery/web/api/restricted/repo.h"
#include "delivery/web/error_handler.h"
#include "service/langsService/service.h"
#include "service/repoService/service.h"

#include "support/http_client.h"
#include "support/scoped_time_zone.h"
#include "support/suite_database.h"

#include <async/blocking.h>
#include <async/run_sync.h>
#include <async/task.h>
#include <sql/async_pool.h>
#include <web/app.h>
#include <web/ctx.h>
#include <web/exchange.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::ordered_json;
using service::langsService::LangSrv;

// Get writes this header and FakeAuth reads it, so a test chooses its customer per request.
constexpr const char* kUserHeader = "X-Test-Customer";

// Signs `id` in as the authentication middleware would.
void SignIn(web::Ctx& c, std::uint64_t id) {
  // The user object and the plain id are set to the same value, so a handler gets the same
  // customer from either.
  auto& locals = c.Locals<delivery::Locals>();
  locals.userID = id;
  locals.user.emplace().UserID = id;
  locals.sessionID = 1;
}

// Signs in the customer of the test header when present.
async::Task<web::MaybeError> FakeAuth(web::Ctx& c) {
  // Without the header the request goes on with nobody signed in rather than being refused, which
  // lets a test reach the handlers without a customer. The value must be digits, since std::stoull
  // throws on anything else; Get writes it with std::to_string.
  if (std::string_view id = c.Header(kUserHeader); !id.empty()) SignIn(c, std::stoull(std::string(id)));
  co_return co_await c.Next();
}

// Without a handler the routes use their default one; a test that needs another database passes a
// handler built on it. The language middleware is registered on the whole app, ahead of the
// group's sign-in, so that errors raised further in can be worded in the request's language.
std::unique_ptr<web::App> NewApp(std::optional<delivery::web::api::restricted::RepoHandler> handler = std::nullopt) {
  auto app = std::make_unique<web::App>(web::Options{.errorHandler = delivery::web::customErrorHandler});
  app->Use(delivery::middleware::LanguageMiddleware());
  web::Router restricted = app->Group("/api/v1").Group("/restricted", FakeAuth);
  web::Router repo = restricted.Group("/repo");
  if (handler) {
    delivery::web::api::restricted::RepoHandlerRoutes(repo, *handler);
  } else {
    delivery::web::api::restricted::RepoHandlerRoutes(repo);
  }
  return app;
}

// Local time in the zone the suite has set, so it must run after the zone is fixed. struct tm
// counts years from 1900 and months from 0: 2024-01-03 becomes 124, 0, 3. The -1 lets mktime
// decide on summer time, which matters for the July entry. The default noon keeps entries away
// from day and quarter borders.
std::int64_t At(int year, int month, int day, int hour = 12) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

class RepoEndpointsTest : public ::testing::Test {
 protected:
  // Runs once for all tests, which share these rows and so must not change them. A step that fails
  // ends the set-up early without an assertion; SetUp consults `db` before each test.
  static void SetUpTestSuite() {
    // The dates in the bodies are local: fix the zone for the whole suite.
    zone.emplace("Europe/Warsaw");
    if (!db.Open() || !db.ApplySourceFile("db/seed/translations.sql")) return;
    // Customer 1 may see repositories 5 (tracked time in 2021 and 2024) and 6 (none); 7 is
    // another customer's. In Q1 2024 repository 5 has two rows, issue 50 by two users; issue 51 has
    // only a deleted entry, which counts nowhere.
    const char* fixture[] = {
        "INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (1, 5), (1, 6), (2, 7)",
        "INSERT INTO repository (id, name) VALUES (5, 'five'), (6, 'six'), (7, 'seven')",
        "INSERT INTO `user` (id, name, full_name) VALUES (1, 'ann', 'Ann'), (2, 'bob', 'Bob')",
    };
    for (const char* stmt : fixture) {
      if (!db.Exec(stmt)) return;
    }
    // Columns: id, repository, name, creation time. The 9:00 local start is what the issue rows
    // later show as 09:00:00+01:00.
    const std::vector<sql::Params> issues = {{50, 5, "first", At(2024, 1, 3, 9)},
                                             {51, 5, "second \"quoted\"", At(2024, 1, 4, 9)},
                                             {70, 7, "seven's", At(2024, 1, 4, 9)}};
    for (const auto& p : issues) {
      if (!db.Exec("INSERT INTO issue (id, repo_id, name, created_unix) VALUES (?, ?, ?, ?)", p)) return;
    }
    // Columns: issue, user, time of the entry, seconds, deleted. For repository 5 in Q1 2024 this
    // gives 5400 + 1000 = 6400 s in two rows, 1.5 h for user 1 and 0.28 h for user 2. The entry on
    // issue 70 is also by user 1 but belongs to repository 7, so it would show up if a report
    // filtered by user instead of repository.
    const std::vector<sql::Params> entries = {
        {50, 1, At(2024, 2, 1), 5400, false}, {50, 2, At(2024, 2, 2), 1000, false}, {51, 1, At(2024, 3, 1), 1800, true},
        {50, 1, At(2021, 7, 1), 3600, false}, {70, 1, At(2024, 2, 1), 3600, false},
    };
    for (const auto& p : entries) {
      if (!db.Exec("INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted) VALUES (?, ?, ?, ?, ?)",
                   p)) {
        return;
      }
    }
  }
  // The global handle is dropped before the database behind it closes, and the zone is given up
  // last.
  static void TearDownTestSuite() {
    db::SetForTesting(nullptr);
    db.Close();
    zone.reset();
  }

  void SetUp() override {
    KELVRA_SUITE_DATABASE_OR_SKIP(db);
    // Set before every test, not once for the suite, because a test may replace the global handle,
    // as the one on untranslated messages does. Loading the translations comes after it.
    db::SetForTesting(db->Shared());
    auto loaded = async::RunSync(LangSrv.LoadTranslations());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    app_ = NewApp();
  }

  // Dispatches inside the process, without a socket or a server thread. std::nullopt leaves the
  // test header out, so the request has no customer; the default is customer 1, who holds the
  // grants for 5 and 6.
  static web::Response Get(web::App& app, const std::string& target, std::optional<std::uint64_t> customer = 1) {
    web::Request req;
    req.target = target;
    if (customer) req.headers.emplace_back(kUserHeader, std::to_string(*customer));
    return app.Dispatch(std::move(req));
  }
  web::Response Get(const std::string& target, std::optional<std::uint64_t> customer = 1) {
    return Get(*app_, target, customer);
  }

  // Static, since they must outlive the single tests; app_ is built anew for each.
  static inline std::optional<testsupport::ScopedTimeZone> zone;
  static inline testsupport::SuiteDatabase db;
  std::unique_ptr<web::App> app_;
};

// The English texts of the seeded translations, so a change of wording there has to be repeated
// here.
constexpr const char* kRepoMsg = "Invalid repository id";
constexpr const char* kYearMsg = "Invalid year";
constexpr const char* kQuarterMsg = "Invalid quarter";
constexpr const char* kPagingMsg = "Invalid paging parameters";
constexpr const char* kNoAccessMsg = "Repository not accessible";

// The rows fix this order: repository id, year with its range, quarter, paging, and only then the
// grant. For `repoID=7&year=x` both the year and the grant are wrong, and the year is reported.
// Each route checks only the parameters it uses, so get-quarters ignores a bad quarter or page and
// get-repos ignores them all.
TEST_F(RepoEndpointsTest, ParametersAreCheckedInOrderAndAnsweredWithTheCatalogue) {
  struct Case {
    std::string target;  // below /api/v1/restricted/repo
    int status;
    const char* error;  // nullptr: success
  };
  // Valid up to the paging, so each row built from it fails or passes by what it appends.
  const std::string issues = "/get-issues?repoID=5&year=2024&quarter=1";
  // Ids parse as signed 64-bit numbers and are then used unsigned: -1 and the lowest value pass
  // the parser and fail at the grant, while 9223372036854775808, one past the highest, does not
  // parse. Years must lie within 1000 to 9999, with both ends tested along with 999 and 10000.
  // Negative page numbers and sizes are accepted.
  const Case cases[] = {
      {"/get-years", 400, kRepoMsg},
      {"/get-years?repoID=", 400, kRepoMsg},
      {"/get-years?repoID=abc", 400, kRepoMsg},
      {"/get-years?repoID=%205", 400, kRepoMsg},   // a blank before the digits
      {"/get-years?repoID=5%20", 400, kRepoMsg},   // and after them
      {"/get-years?repoID=+5", 400, kRepoMsg},     // a literal '+' in a query is a blank
      {"/get-years?repoID=5.0", 400, kRepoMsg},
      {"/get-years?repoID=0x5", 400, kRepoMsg},
      {"/get-years?repoID=-", 400, kRepoMsg},
      {"/get-years?repoID=9223372036854775808", 400, kRepoMsg},  // beyond the signed range
      {"/get-years?repoid=5", 400, kRepoMsg},                   // names are case-sensitive
      {"/get-years?repoID=%2B5", 200, nullptr},                 // "+5" is 5
      {"/get-years?repoID=005", 200, nullptr},
      {"/get-years?repoID=-1", 400, kNoAccessMsg},  // parses; no grant matches 2^64 - 1
      {"/get-years?repoID=-9223372036854775808", 400, kNoAccessMsg},
      {"/get-years?repoID=7", 400, kNoAccessMsg},  // another customer's repository
      {"/get-quarters?year=2024", 400, kRepoMsg},
      {"/get-quarters?repoID=abc&year=abc", 400, kRepoMsg},
      {"/get-quarters?repoID=5", 400, kYearMsg},
      {"/get-quarters?repoID=5&year=20x4", 400, kYearMsg},
      {"/get-quarters?repoID=7&year=x", 400, kYearMsg},  // parsing comes before the grant
      {"/get-quarters?repoID=5&year=-1", 400, kYearMsg},  // not 18446744073709551615_Q1
      {"/get-quarters?repoID=5&year=0", 400, kYearMsg},
      {"/get-quarters?repoID=5&year=999", 400, kYearMsg},  // labels have four digits
      {"/get-quarters?repoID=5&year=10000", 400, kYearMsg},
      {"/get-quarters?repoID=7&year=-2024", 400, kYearMsg},  // the range comes before the grant too
      {"/get-quarters?repoID=5&year=1000", 200, nullptr},
      {"/get-quarters?repoID=5&year=9999", 200, nullptr},
      {"/get-issues.csv?repoID=5&year=999&quarter=1", 400, kYearMsg},  // the same range as the quarters'
      {"/get-quarters?repoID=5&year=2024&quarter=x&page_number=x&elements_per_page=x", 200, nullptr},
      {"/get-issues?repoID=5", 400, kYearMsg},  // year and quarter missing: the year only
      {"/get-issues?repoID=5&year=2024", 400, kQuarterMsg},
      {"/get-issues?repoID=5&year=2024&quarter=%201", 400, kQuarterMsg},
      {issues, 400, kPagingMsg},
      {issues + "&page_number=1", 400, kPagingMsg},
      {issues + "&elements_per_page=10", 400, kPagingMsg},
      {issues + "&page_number=one&elements_per_page=10", 400, kPagingMsg},
      {issues + "&page_number=1&elements_per_page=1e3", 400, kPagingMsg},
      {"/get-issues?repoID=7&year=2024&quarter=1&page_number=1&elements_per_page=10", 400, kNoAccessMsg},
      {issues + "&page_number=-1&elements_per_page=-1", 200, nullptr},
      {"/get-repos?repoID=abc&year=x", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const web::Response r = Get("/api/v1/restricted/repo" + c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    if (c.error) {
      // Compares the whole object, so an additional field in an error reply fails too.
      EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"error", c.error}}));
    } else {
      // `contains` is false for an array, so this also holds for the routes that answer with a
      // bare array.
      EXPECT_FALSE(ordered_json::parse(r.body).contains("error")) << r.body;
    }
  }
}

// Only a route outside the authentication middleware lacks a customer: a programming error, so
// an unexpected failure rather than a catalogue error.
TEST_F(RepoEndpointsTest, WithoutASignedInCustomerEveryRouteIsAnUnexpectedFailure) {
  // All parameters here are valid and repository 5 exists, so the missing customer is the only
  // thing that can fail.
  for (const char* path : {"/get-repos", "/get-years?repoID=5", "/get-quarters?repoID=5&year=2024",
                           "/get-issues?repoID=5&year=2024&quarter=1&page_number=1&elements_per_page=1"}) {
    SCOPED_TRACE(path);
    const web::Response r = Get(std::string("/api/v1/restricted/repo") + path, std::nullopt);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ordered_json::parse(r.body),
              (ordered_json{{"error", "delivery: no signed-in customer outside the authentication middleware"}}));
  }
}

TEST_F(RepoEndpointsTest, RepositoriesAndYearsAreBareArrays) {
  web::Response r = Get("/api/v1/restricted/repo/get-repos");
  ASSERT_EQ(r.status, 200) << r.body;
  auto ids = ordered_json::parse(r.body).get<std::vector<std::uint64_t>>();
  // The route promises no order, so the ids are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 6}));

  // A customer without grants gets an empty array, not null and not an error.
  r = Get("/api/v1/restricted/repo/get-repos", 99);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");

  r = Get("/api/v1/restricted/repo/get-years?repoID=5");
  ASSERT_EQ(r.status, 200);
  // Time was tracked in 2021 and 2024 only; the years between the first and the last are filled
  // in.
  EXPECT_EQ(r.body, "[2021,2022,2023,2024]");

  // Access is granted but no time was tracked, which is an empty list and no refusal.
  r = Get("/api/v1/restricted/repo/get-years?repoID=6");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST_F(RepoEndpointsTest, QuartersAreFourObjectsInOrder) {
  web::Response r = Get("/api/v1/restricted/repo/get-quarters?repoID=5&year=2024");
  ASSERT_EQ(r.status, 200) << r.body;
  // The deleted 1800 s of issue 51 are left out; the hours are not rounded.
  const ordered_json want = ordered_json::array({{{"time", 6400.0 / 3600}, {"quarter", "2024_Q1"}},
                                                 {{"time", 0.0}, {"quarter", "2024_Q2"}},
                                                 {{"time", 0.0}, {"quarter", "2024_Q3"}},
                                                 {{"time", 0.0}, {"quarter", "2024_Q4"}}});
  // An exact comparison of doubles: 6400 / 3600 = 1.777... must come back with full precision,
  // whereas the issue rows round to two decimals. ordered_json also compares the order of keys, so
  // "time" has to come before "quarter".
  EXPECT_EQ(ordered_json::parse(r.body), want);

  r = Get("/api/v1/restricted/repo/get-quarters?repoID=6&year=2024");
  ASSERT_EQ(r.status, 200);
  // A granted repository without tracked time still has four quarters, each with 0 hours.
  const ordered_json empty = ordered_json::parse(r.body);
  ASSERT_EQ(empty.size(), 4u);
  for (const auto& q : empty) EXPECT_EQ(q["time"], 0);
}

TEST_F(RepoEndpointsTest, IssuesPageCarriesRowsInFieldOrderAndTheFullCount) {
  const std::string base = "/api/v1/restricted/repo/get-issues?repoID=5&year=2024&quarter=1";
  // Pages count from 1, so page 2 of size 1 skips one row and returns the second: 1000 s / 3600 =
  // 0.277..., shown as 0.28. The body is compared as text because parsing would lose the exact
  // spelling of the numbers. items_count is 2, the rows of all pages, not of this one.
  web::Response r = Get(base + "&page_number=2&elements_per_page=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // The last row: issue 50 by its second tracker user, the creation date with the Warsaw offset.
  EXPECT_EQ(r.body, R"({"items":[{"IssueID":50,"IssueName":"first","CreatedDate":"2024-01-03T09:00:00+01:00",)"
                    R"("TotalHoursSpent":0.28,"UserID":2,"UserName":"Bob"}],"items_count":2})");

  r = Get(base + "&page_number=1&elements_per_page=2");
  ASSERT_EQ(r.status, 200) << r.body;
  const ordered_json first = ordered_json::parse(r.body);
  EXPECT_EQ(first["items_count"], 2);
  ASSERT_EQ(first["items"].size(), 2u);
  std::vector<double> hours;
  for (const auto& row : first["items"]) {
    EXPECT_EQ(row["IssueID"], 50);
    EXPECT_EQ(row["CreatedDate"], "2024-01-03T09:00:00+01:00");
    hours.push_back(row["TotalHoursSpent"].get<double>());
  }
  // Both rows belong to issue 50, so the order between them comes from the user: user 1 with 5400
  // s, then user 2 with 1000 s.
  EXPECT_EQ(hours, (std::vector<double>{1.5, 0.28}));  // by tracker user

  // Page 0 is page 1.
  r = Get(base + "&page_number=0&elements_per_page=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(ordered_json::parse(r.body), first);

  // A page of size 0, and a page 2 that would begin after both rows. An empty page leaves "items"
  // out instead of sending an empty array, while the count stays 2.
  for (const char* paging : {"&page_number=1&elements_per_page=0", "&page_number=2&elements_per_page=2"}) {
    r = Get(base + paging);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"items_count":2})") << paging;
  }
  // Quarter 5 parses and is not range-checked as the year is; it matches no rows, so the answer is
  // an empty report with count 0, not a 400.
  r = Get("/api/v1/restricted/repo/get-issues?repoID=5&year=2024&quarter=5&page_number=1&elements_per_page=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items_count":0})");
}

TEST_F(RepoEndpointsTest, DatabaseFailureIsAnInternalErrorInTheRequestsLanguage) {
  // A database of its own, because dropping a table in the shared one would break the other tests.
  std::unique_ptr<testsupport::TestDatabase> broken;
  KELVRA_TEST_DATABASE_OR_SKIP(broken);
  // The grant is needed to get past the access check; otherwise the routes would answer 400 before
  // reaching the dropped table.
  ASSERT_TRUE(broken->Pool().Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (1, 5)"));
  ASSERT_TRUE(broken->Pool().Exec("DROP TABLE issue"));
  // Only the handler uses the broken database. The language middleware still works on the suite's,
  // which is why the error can be translated.
  auto app = NewApp(
      delivery::web::api::restricted::NewRepoHandler(service::repoService::New(db::RepoHandle(broken->Shared()))));
  for (const char* path : {"/get-years?repoID=5", "/get-quarters?repoID=5&year=2024",
                           "/get-issues?repoID=5&year=2024&quarter=1&page_number=1&elements_per_page=1"}) {
    SCOPED_TRACE(path);
    web::Response r = Get(*app, std::string("/api/v1/restricted/repo") + path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"error", "Internal server error"}}));
    // Appending with '&' works because every path in the list already has a query.
    r = Get(*app, std::string("/api/v1/restricted/repo") + path + "&lang_id=2");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"error", "Wewnętrzny błąd serwera"}}));
  }

  // Without any database the routes answer the same way, and do not crash.
  auto none =
      NewApp(delivery::web::api::restricted::NewRepoHandler(service::repoService::New(db::RepoHandle(nullptr))));
  const web::Response r = Get(*none, "/api/v1/restricted/repo/get-repos");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"error", "Internal server error"}}));
}

// On the awaitable pool a report needs no worker: with every worker held by a blocking call, the
// reports of a server with one io thread still answer, in the request's language, and the held
// requests answer afterwards.
TEST_F(RepoEndpointsTest, ReportsAnswerWhileEveryWorkerIsHeld) {
  // Must be in place before the first request, so that the report routes below await this pool
  // instead of blocking a worker.
  db::SetAsyncForTesting(std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(db->Pool())));
  constexpr unsigned kWorkers = 2;
  std::promise<void> release;
  // Shared, since each held request waits on the same signal.
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<unsigned> held{0};
  // As many workers as there are holding requests, so that none is left over for a report.
  web::App app(
      web::Options{.errorHandler = delivery::web::customErrorHandler, .workerThreads = kWorkers, .ioThreads = 1});
  app.Use(delivery::middleware::LanguageMiddleware());
  app.Get("/hold", [&held, released](web::Ctx& c) -> async::Task<web::MaybeError> {
    // Counts itself as held only once it runs on a worker, so the test knows the worker is really
    // taken. The 20 s limit frees the workers even if the release never comes; the reply is then
    // "timed out", which the test rejects.
    const bool ok = co_await async::Blocking([&held, &released] {
      ++held;
      return released.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    });
    co_return c.SendString(ok ? "released" : "timed out");
  });
  // The authentication middleware's stand-in, awaitable so that it needs no worker either.
  web::Router restricted = app.Group("/api/v1").Group("/restricted", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    SignIn(c, 1);
    co_return co_await c.Next();
  });
  web::Router repo = restricted.Group("/repo");
  delivery::web::api::restricted::RepoHandlerRoutes(repo);
  // Port 0 lets the system choose; the clients below use the number returned here.
  auto port = app.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();
  std::thread serving([&app] { (void)app.Serve(); });

  std::vector<std::unique_ptr<testsupport::HttpClient>> holding;
  for (unsigned i = 0; i < kWorkers; ++i) {
    // 30 s, longer than the 20 s a request is held, so that a missed release shows as a "timed
    // out" reply rather than as a client that gave up.
    holding.push_back(std::make_unique<testsupport::HttpClient>(*port, std::chrono::seconds(30)));
    EXPECT_TRUE(holding.back()->Send(testsupport::BuildRequest("GET", "/hold")));
  }
  while (held < kWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // These four run while both workers are blocked, and the release comes only after them. A report
  // that needed a worker would wait for a signal that this thread has yet to give.
  const auto years = testsupport::Fetch(*port, "GET", "/api/v1/restricted/repo/get-years?repoID=5");
  const auto issues = testsupport::Fetch(
      *port, "GET",
      "/api/v1/restricted/repo/get-issues?repoID=5&year=2024&quarter=1&page_number=2&elements_per_page=1");
  // A refusal in the second language: the grant check and the look-up of the language and its text
  // must do without a worker too.
  const auto refused = testsupport::Fetch(*port, "GET", "/api/v1/restricted/repo/get-years?repoID=7&lang_id=2");
  const auto csv =
      testsupport::Fetch(*port, "GET", "/api/v1/restricted/repo/get-issues.csv?repoID=5&year=2024&quarter=1");
  release.set_value();
  for (auto& client : holding) {
    const auto reply = client->ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "released");
  }
  (void)app.Shutdown(std::chrono::seconds(5));
  serving.join();

  // Looked at only after the server has stopped, so a failed assertion here returns with no thread
  // running.
  ASSERT_TRUE(years && issues && refused && csv);
  EXPECT_EQ(years->status, 200);
  EXPECT_EQ(years->body, "[2021,2022,2023,2024]");
  EXPECT_EQ(issues->status, 200);
  EXPECT_EQ(issues->body, R"({"items":[{"IssueID":50,"IssueName":"first","CreatedDate":"2024-01-03T09:00:00+01:00",)"
                          R"("TotalHoursSpent":0.28,"UserID":2,"UserName":"Bob"}],"items_count":2})");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(ordered_json::parse(refused->body), (ordered_json{{"error", "Brak dostępu do repozytorium"}}))
      << refused->body;
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->Header("Content-Type"), "text/csv; charset=utf-8");
}

// SetUp has already loaded the translations, so the texts are in memory; what is missing is the
// language to pick them by, and the key itself is shown. The bad id is refused while parsing,
// before a report would need the database, hence 400 and not 500. The next SetUp restores the
// handle.
TEST_F(RepoEndpointsTest, UntranslatedMessagesShowTheirKeys) {
  // No database: the language middleware finds no language for the request.
  db::SetForTesting(nullptr);
  const web::Response r = Get("/api/v1/restricted/repo/get-years?repoID=x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ordered_json::parse(r.body), (ordered_json{{"error", "error.err_bad_repo_id_attribute"}}));
}

TEST_F(RepoEndpointsTest, TheGroupHasTheSixReportRoutesAndNoOther) {
  // The order of registration is free: the paths are literals that no other path matches.
  std::set<std::string> routes;
  // Middleware is listed among the routes and is skipped. The insert fails on a repeated method
  // and path, which the set alone would hide, and comparing whole sets catches a missing route as
  // well as an added one.
  for (const web::RouteInfo& info : app_->Routes()) {
    if (info.middleware) continue;
    EXPECT_TRUE(routes.insert(info.method + " " + info.path).second) << info.path;
  }
  EXPECT_EQ(routes, (std::set<std::string>{
                        "GET /api/v1/restricted/repo/get-repos", "GET /api/v1/restricted/repo/get-years",
                        "GET /api/v1/restricted/repo/get-quarters", "GET /api/v1/restricted/repo/get-issues",
                        "GET /api/v1/restricted/repo/get-repositories", "GET /api/v1/restricted/repo/get-issues.csv",
                        "GET /api/v1/restricted/repo/report", "GET /api/v1/restricted/repo/report.csv",
                        "GET /api/v1/restricted/repo/report.xlsx"}));
}

}  // namespace
