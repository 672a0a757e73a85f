// The report of any period (repo/report, report.csv, report.xlsx) over a real database, with
// tracker fixtures that cross Warsaw's daylight-saving change of March 2024 and the new year in
// Tokyo (ahead of UTC), a deleted entry and an entry whose tracker user has no row. The exports
// are read back by Python's csv module and by openpyxl, and every number compared with the JSON.

#include "db/mariadb.h"
#include "delivery/locals.h"
#include "delivery/middleware/language.h"
#include "delivery/web/api/restricted/repo.h"
#include "delivery/web/error_handler.h"
#include "service/langsService/service.h"
#include "service/repoService/service.h"

#include "support/command.h"
#include "support/judges.h"
#include "support/suite_database.h"

#include <async/run_sync.h>
#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using service::langsService::LangSrv;

// Holds the customer id that FakeAuth reads. A request without it still reaches the handlers, but
// with no user filled in.
constexpr const char* kUserHeader = "X-Test-Customer";
constexpr const char* kZoneHeader = "X-Test-Customer-Zone";  // the customer's own zone
// The tests append ".csv" or ".xlsx" and a query string to this. The prefix has to match the
// groups that NewApp nests: /api/v1, then /restricted, then /repo.
const std::string kReport = "/api/v1/restricted/repo/report";
// Debian's interpreter, with Debian's modules (openpyxl), whatever python3 comes first on PATH.
const std::string kPython = "/usr/bin/python3";

// Stands in for the login check: it takes the customer id from a header and fills in the locals
// that the handlers read. It refuses nobody and passes control on in either case. The id must be a
// number, since std::stoull throws on anything else.
async::Task<web::MaybeError> FakeAuth(web::Ctx& c) {
  if (std::string_view id = c.Header(kUserHeader); !id.empty()) {
    auto& locals = c.Locals<delivery::Locals>();
    const std::uint64_t customer = std::stoull(std::string(id));
    locals.userID = customer;
    // emplace creates the user record, so it has to run before the next line, which writes through
    // it.
    locals.user.emplace().UserID = customer;
    // An empty zone means that the customer has none of their own, and the report then falls back
    // to the zone given to NewApp.
    locals.user->TimeZone = std::string(c.Header(kZoneHeader));
    locals.sessionID = 1;
  }
  co_return co_await c.Next();
}

// Builds an app with the error handler, the language middleware and the repo routes, and with
// FakeAuth on the restricted group. The middleware is what lets a request's lang_id choose the
// language of an error text. defaultZone is the zone of a report for which neither the request nor
// the customer names one.
std::unique_ptr<web::App> NewApp(const std::string& defaultZone) {
  auto app = std::make_unique<web::App>(web::Options{.errorHandler = delivery::web::customErrorHandler});
  app->Use(delivery::middleware::LanguageMiddleware());
  web::Router restricted = app->Group("/api/v1").Group("/restricted", FakeAuth);
  web::Router repo = restricted.Group("/repo");
  // The ExportSlots object is made here, so two apps never share one, and SetUp builds an app for
  // each test.
  delivery::web::api::restricted::RepoHandlerRoutes(
      repo,
      delivery::web::api::restricted::RepoHandler(
          service::repoService::New(), std::make_shared<delivery::web::api::restricted::ExportSlots>(), defaultZone));
  return app;
}

// An instant given in UTC.
std::int64_t Utc(int y, unsigned m, unsigned d, int hour, int minute = 0, int second = 0) {
  namespace ch = std::chrono;
  // sys_days counts whole days from 1970-01-01 in UTC, so neither the machine's own zone nor a
  // clock change affects the fixtures.
  const ch::sys_days date{ch::year(y) / ch::month(m) / ch::day(d)};
  // Adding seconds makes the sum a count of seconds, the unit of created_unix. Utc(2024, 3, 30,
  // 23, 30) is day 19812 plus 84600 seconds, which gives 1711841400.
  return (date + ch::hours(hour) + ch::minutes(minute) + ch::seconds(second)).time_since_epoch().count();
}

// The database and its rows are made once for the suite and shared by the tests, which only read
// reports from them. The app is built anew for each test. The expected numbers all come from the
// rows inserted here, so a changed or added entry alters the totals in several tests at once.
class ReportEndpointsTest : public ::testing::Test {
 protected:
  // Stops at the first step that fails and raises no assertion itself; SetUp hands the same db to
  // its macro before it uses it.
  static void SetUpTestSuite() {
    if (!db.Open() || !db.ApplySourceFile("db/seed/translations.sql")) return;
    // Customer 1 is granted repository 1 and customer 2 repository 2, which gives the refusal
    // cases a repository that exists but is out of reach. The space in 'ac me' shows up in the
    // export file names as an underscore, and the issue name that starts with "=" would be a
    // formula if a spreadsheet took it as one.
    const char* fixture[] = {
        "INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (1, 1), (2, 2)",
        "INSERT INTO repository (id, owner_name, name) VALUES (1, 'ac me', 'shop'), (2, 'other', 'x')",
        // bob has no full name: his login stands for it.
        "INSERT INTO `user` (id, name, full_name) VALUES (1, 'ann', 'Ann A'), (2, 'bob', '')",
        "INSERT INTO issue (id, repo_id, name, created_unix) VALUES (10, 1, 'first', 0),"
        " (11, 1, '=HYPERLINK(\"http://x\")', 0), (12, 1, 'third', 0), (20, 2, 'elsewhere', 0)",
    };
    for (const char* stmt : fixture) {
      if (!db.Exec(stmt)) return;
    }
    // The values are issue, user, instant, seconds and the deleted flag. In Warsaw's March and
    // April the counted entries are 1800 + 3600 + 5400 + 7200 = 18000 seconds, the total that most
    // tests expect. The 9000 of the deleted entry and the 99999 of the other repository would
    // change it visibly if they got in.
    const std::vector<sql::Params> entries = {
        {10, 1, Utc(2024, 3, 30, 23, 30), 1800, false},  // Warsaw 31 March 00:30 (CET)
        {10, 2, Utc(2024, 3, 31, 21, 59), 3600, false},  // Warsaw 31 March 23:59 (CEST)
        {11, 1, Utc(2024, 3, 31, 22, 0), 5400, false},   // Warsaw 1 April 00:00
        {11, 99, Utc(2024, 4, 15, 10, 0), 7200, false},  // no tracker user row: counts
        {12, 1, Utc(2024, 4, 20, 10, 0), 9000, true},    // deleted: counts nowhere
        {12, 2, Utc(2024, 12, 31, 14, 59, 59), 600, false},  // Tokyo 31 December 23:59:59
        {12, 2, Utc(2024, 12, 31, 15, 0, 0), 900, false},    // Tokyo 1 January 2025 00:00
        {20, 1, Utc(2024, 4, 1, 10, 0), 99999, false},       // another customer's repository
    };
    for (const auto& p : entries) {
      if (!db.Exec("INSERT INTO tracked_time (issue_id, user_id, created_unix, time, deleted) VALUES (?, ?, ?, ?, ?)",
                   p)) {
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    // Cleared before the database closes, so that the process-wide handle does not outlive it.
    db::SetForTesting(nullptr);
    db.Close();
  }

  void SetUp() override {
    // Has to come first, because the next line dereferences db.
    KELVRA_SUITE_DATABASE_OR_SKIP(db);
    db::SetForTesting(db->Shared());
    auto loaded = async::RunSync(LangSrv.LoadTranslations());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    // Expected rows of queries without tz are worked out for this zone.
    app_ = NewApp("Europe/Warsaw");
  }

  // Hands the request straight to the app, with no socket in between. The target is taken as
  // written, so callers percent-encode it themselves. No zone header is sent, so a report without
  // tz is cut in the app's default zone.
  web::Response Get(const std::string& target, std::uint64_t customer = 1) {
    web::Request req;
    req.target = target;
    req.headers.emplace_back(kUserHeader, std::to_string(customer));
    return app_->Dispatch(std::move(req));
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. Parsing with
  // exceptions off turns a body that is not JSON into a discarded value instead of throwing here.
  json Report(const std::string& query) {
    const web::Response r = Get(kReport + "?repoID=1&" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  static inline testsupport::SuiteDatabase db;
  std::unique_ptr<web::App> app_;
};

// [key, seconds, entries] of every row.
json Rows(const json& report) {
  // Starts as an array, not null, so a report without rows would compare equal to [].
  json out = json::array();
  for (const json& row : report["rows"]) out.push_back({row["key"], row["seconds"], row["entries"]});
  return out;
}

// Compares the rows of each query with fixed values, then adds them up again to check the totals.
// Calendar groupings also list periods without entries, as rows of zeros.
TEST_F(ReportEndpointsTest, PeriodsAreCutInTheZoneAcrossClockChangesAndNewYears) {
  struct Case {
    std::string query;
    json rows;
  };
  // In the New York case 22:00 UTC on 31 March is still 18:00 on that day, so three entries fall
  // in the first quarter: 1800 + 3600 + 5400 = 10800. Under UTC the day 31 March takes 3600 + 5400
  // = 9000, while Warsaw moves the 5400 to 1 April and gains the 1800 from the evening before.
  const Case cases[] = {
      // The default zone (Warsaw): the entry at 23:30 UTC on 30 March is 31 March there, and
      // 22:00 UTC on 31 March, an hour after the change to summer time, is already April.
      {"from=2024-03-30&to=2024-04-01&by=day",
       {{"2024-03-30", 0, 0}, {"2024-03-31", 5400, 2}, {"2024-04-01", 5400, 1}}},
      {"from=2024-03-30&to=2024-04-01&by=day&tz=UTC",
       {{"2024-03-30", 1800, 1}, {"2024-03-31", 9000, 2}, {"2024-04-01", 0, 0}}},
      {"from=2024-03-01&to=2024-04-30", {{"2024-03", 5400, 2}, {"2024-04", 12600, 2}}},
      {"from=2024-03-25&to=2024-04-07&by=week", {{"2024-W13", 5400, 2}, {"2024-W14", 5400, 1}}},
      {"from=2024-01-01&to=2024-12-31&by=quarter&tz=America/New_York",
       {{"2024-Q1", 10800, 3}, {"2024-Q2", 7200, 1}, {"2024-Q3", 0, 0}, {"2024-Q4", 1500, 2}}},
      // Tokyo is 9 hours ahead: 15:00 UTC on 31 December is its new year.
      {"from=2024-12-01&to=2025-01-31&by=year&tz=Asia/Tokyo", {{"2024", 600, 1}, {"2025", 900, 1}}},
      {"from=2024-12-01&to=2025-01-31&by=year&tz=UTC", {{"2024", 1500, 2}, {"2025", 0, 0}}},
      {"from=2024-12-31&to=2024-12-31&by=day&tz=Asia/Tokyo", {{"2024-12-31", 600, 1}}},
      // Filters.
      {"from=2024-03-01&to=2024-04-30&worker=1", {{"2024-03", 1800, 1}, {"2024-04", 5400, 1}}},
      {"from=2024-03-01&to=2024-04-30&issue=11", {{"2024-03", 0, 0}, {"2024-04", 12600, 2}}},
      {"from=2024-03-01&to=2024-04-30&issue=20", {{"2024-03", 0, 0}, {"2024-04", 0, 0}}},  // not this repository's
      {"from=2024-03-01&to=2024-04-30&worker=99&issue=11", {{"2024-03", 0, 0}, {"2024-04", 7200, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const json report = Report(c.query);
    EXPECT_EQ(Rows(report), c.rows);
    std::int64_t sum = 0;
    for (const json& row : report["rows"]) {
      sum += row["seconds"].get<std::int64_t>();
      // Exact equality is meant: both sides divide the same whole number by 3600, so a fraction
      // such as 600 / 3600 has to survive being printed and parsed without loss.
      EXPECT_EQ(row["hours"].get<double>(), row["seconds"].get<double>() / 3600);
    }
    // The sum comes from the rows of the reply, so this catches a total that counts entries which
    // no row shows.
    EXPECT_EQ(report["total_seconds"], sum);
    EXPECT_EQ(report["total_hours"].get<double>(), static_cast<double>(sum) / 3600);
  }

  // The whole body, members in order.
  EXPECT_EQ(Get(kReport + "?repoID=1&from=2024-03-01&to=2024-04-30").body,
            R"({"repo_id":1,"from":"2024-03-01","to":"2024-04-30","time_zone":"Europe/Warsaw","by":"month",)"
            R"("total_seconds":18000,"total_hours":5.0,"rows":[{"key":"2024-03","seconds":5400,"hours":1.5,)"
            R"("entries":2},{"key":"2024-04","seconds":12600,"hours":3.5,"entries":2}]})");
}

// The zone is chosen in this order: tz in the request, then the customer's own, then the server's
// default.
TEST_F(ReportEndpointsTest, AReportWithoutAZoneIsCutInTheCustomersOwnZone) {
  // Builds the request by hand, because Get sends no zone header.
  const auto zoneOf = [this](const std::string& own, const std::string& query) {
    web::Request req;
    req.target = kReport + "?repoID=1&from=2024-12-01&to=2025-01-31&by=year" + query;
    req.headers.emplace_back(kUserHeader, "1");
    req.headers.emplace_back(kZoneHeader, own);
    const web::Response r = app_->Dispatch(std::move(req));
    const json report = json::parse(r.body, nullptr, false);
    return std::pair(report["time_zone"], Rows(report));
  };
  // The two December entries start one second apart, at 14:59:59 and 15:00:00 UTC, and midnight in
  // Tokyo falls between them. Cut in UTC, both would land in 2024 as 1500 seconds.
  const json tokyo = {{"2024", 600, 1}, {"2025", 900, 1}};
  EXPECT_EQ(zoneOf("Asia/Tokyo", ""), std::pair(json("Asia/Tokyo"), tokyo));
  EXPECT_EQ(zoneOf("Asia/Tokyo", "&tz=UTC").first, "UTC") << "the request's own zone comes first";
  EXPECT_EQ(zoneOf("", "").first, "Europe/Warsaw") << "no zone of their own: the server's";
}

// Rows come by seconds, largest first, and equal sums by the smaller id. Workers 1 (1800 + 5400)
// and 99 both reach 7200, so 1 stands first. Unlike calendar periods, an issue with nothing to
// count gets no row: issue 12 has only its deleted entry in this range and is absent.
TEST_F(ReportEndpointsTest, IssuesAndWorkersComeBySecondsThenIdWithNullForAMissingUser) {
  const json workers = Report("from=2024-03-01&to=2024-04-30&by=worker");
  EXPECT_EQ(workers["by"], "worker");
  EXPECT_EQ(workers["rows"], json::parse(R"([
    {"key":"1","worker_id":1,"worker_name":"Ann A","seconds":7200,"hours":2.0,"entries":2},
    {"key":"99","worker_id":99,"worker_name":null,"seconds":7200,"hours":2.0,"entries":1},
    {"key":"2","worker_id":2,"worker_name":"bob","seconds":3600,"hours":1.0,"entries":1}])"));
  EXPECT_EQ(workers["total_seconds"], 18000);

  const json issues = Report("from=2024-03-01&to=2024-04-30&by=issue");
  EXPECT_EQ(issues["rows"], json::parse(R"js([
    {"key":"11","issue_id":11,"issue_name":"=HYPERLINK(\"http://x\")","seconds":12600,"hours":3.5,"entries":2},
    {"key":"10","issue_id":10,"issue_name":"first","seconds":5400,"hours":1.5,"entries":2}])js"));
  EXPECT_EQ(issues["total_seconds"], 18000);

  // A range without entries gives an empty array and a zero total, not null.
  const json none = Report("from=2023-01-01&to=2023-12-31&by=issue");
  EXPECT_EQ(none["rows"], json::array());
  EXPECT_EQ(none["total_seconds"], 0);
}

// Several cases break two rules at once, so the error that comes back shows which check runs
// first: dates, then their order, then the length, and the customer's access after those.
TEST_F(ReportEndpointsTest, ParametersAreCheckedInOrderWithTheCataloguesTexts) {
  struct Case {
    std::string query;
    const char* error;  // nullptr: 200
  };
  // These are the English texts of the translations loaded in SetUp, so a change of wording in the
  // seed has to be repeated here.
  const char* date = "Give the dates as YYYY-MM-DD";
  const char* reversed = "The report starts after it ends";
  const char* tooLong = "The report is too long: at most 3660 days and 400 rows";
  const char* by = "Invalid report grouping";
  const char* zone = "Unknown time zone";
  const char* filter = "Invalid report filter";
  // Both end dates count. From 2000-01-01 to 2010-01-08 is 3653 days to the start of 2010, plus 8,
  // so 3661; grouping by year keeps the rows few, so that only the day limit is tested. From
  // 2024-01-01 to 2025-02-04 is 366 + 31 + 4 = 401 rows by day. In the last case Etc/GMT+12 is
  // twelve hours behind UTC, so the end of 9999 there already lies in the year 10000 in UTC; its
  // plus sign is written %2B because a bare one would be read as a space.
  const Case cases[] = {
      {"from=2024-01-01&to=2024-01-31", "Invalid repository id"},
      {"repoID=x&from=2024-01-01&to=2024-01-31", "Invalid repository id"},
      {"repoID=1&to=2024-01-31", date},
      {"repoID=1&from=2024-01-01", date},
      {"repoID=1&from=2024-02-30&to=2024-03-31", date},
      {"repoID=1&from=2024-1-1&to=2024-03-31", date},
      {"repoID=1&from=2024-01-01&to=2024-01-01T00:00", date},
      {"repoID=1&from=2024-02-01&to=2024-01-31", reversed},
      {"repoID=1&from=2024-02-01&to=2024-01-31&by=x&tz=x/../y", reversed},  // in that order
      {"repoID=1&from=2024-01-01&to=2024-01-31&by=hour", by},
      {"repoID=1&from=2024-01-01&to=2024-01-31&by=Month", by},
      {"repoID=1&from=2024-01-01&to=2024-01-31&tz=Mars/Olympus", zone},
      {"repoID=1&from=2024-01-01&to=2024-01-31&tz=../../../etc/passwd", zone},
      {"repoID=1&from=2024-01-01&to=2024-01-31&tz=%2Fetc%2Flocaltime", zone},
      {"repoID=1&from=2024-01-01&to=2024-01-31&tz=zone.tab", zone},
      {"repoID=1&from=2024-01-01&to=2024-01-31&worker=ann", filter},
      {"repoID=1&from=2024-01-01&to=2024-01-31&issue=-1", filter},
      {"repoID=1&from=2000-01-01&to=2010-01-08&by=year", tooLong},  // 3661 days
      {"repoID=1&from=2000-01-01&to=2010-01-07&by=year", nullptr},  // 3660
      {"repoID=1&from=2024-01-01&to=2025-02-04&by=day", tooLong},   // 401 rows
      {"repoID=1&from=2024-01-01&to=2025-02-03&by=day", nullptr},
      {"repoID=2&from=2024-01-01&to=2024-01-31", "Repository not accessible"},
      {"repoID=-1&from=2024-01-01&to=2024-01-31", "Repository not accessible"},
      {"repoID=2&from=2024-01-01&to=2025-02-04&by=day", tooLong},  // the range before the grant
      {"repoID=1&from=0001-01-01&to=0001-12-31&by=month&tz=Pacific/Kiritimati", nullptr},
      {"repoID=1&from=9999-01-01&to=9999-12-31&by=quarter&tz=Etc/GMT%2B12", nullptr},
  };
  // The exports have to refuse the same queries as the JSON report, with the same JSON error body
  // and not a broken file.
  for (const std::string& route : {kReport, kReport + ".csv", kReport + ".xlsx"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route + "?" + c.query);
      const web::Response r = Get(route + "?" + c.query);
      if (c.error) {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", c.error}}));
      } else {
        // Prints just the start of the body, since a workbook is binary and would flood the log.
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
      }
    }
  }
  // The same kind of error with lang_id=2 comes back in Polish, so the text follows the language
  // of the request.
  const web::Response polish = Get(kReport + "?repoID=1&from=2024-01-01&to=2024-01-31&tz=Nowhere&lang_id=2");
  EXPECT_EQ(json::parse(polish.body, nullptr, false), (json{{"error", "Nieznana strefa czasowa"}}));
}

// A file of the test's own, removed when it goes.
struct TempFile {
  // The process id in the name keeps test processes that run side by side apart. Within one
  // process two files with the same suffix would share a path, so one has to be gone before the
  // next is made.
  explicit TempFile(const std::string& bytes, const char* suffix)
      : path(::testing::TempDir() + "/report-" + std::to_string(getpid()) + suffix) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before Python opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

// Writes the bytes to a file, runs the script on it and parses what it prints as JSON. With -c,
// the path after the script is its sys.argv[1]. A script that fails marks the test as failed
// through its exit status.
json ReadWithPython(const std::string& script, const std::string& bytes, const char* suffix) {
  // Has to stay alive until the command has ended, because its destructor deletes the file.
  const TempFile file(bytes, suffix);
  const auto result = testsupport::RunCommand({kPython, "-c", script, file.path});
  EXPECT_EQ(result.status, 0) << result.output;
  return json::parse(result.output, nullptr, false);
}

// newline='' leaves the line ends to the csv module, and strict=True makes it raise an error on
// malformed quoting instead of guessing, which ends the script with a non-zero status.
constexpr const char* kReadCSV =
    "import csv, json, sys\n"
    "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
    "    print(json.dumps(list(csv.reader(f, strict=True))))\n";

// Every sheet as rows of [value, type, number format]; date-times in ISO form.
constexpr const char* kReadXLSX =
    "import json, sys, datetime, openpyxl\n"
    "book = openpyxl.load_workbook(sys.argv[1])\n"
    "def cell(c):\n"
    "    v = c.value.isoformat() if isinstance(c.value, datetime.datetime) else c.value\n"
    "    return [v, c.data_type, c.number_format]\n"
    "print(json.dumps({ws.title: [[cell(c) for c in row] for row in ws.iter_rows()] for ws in book.worksheets},\n"
    "                 default=str))\n";

TEST_F(ReportEndpointsTest, TheCSVHasTheRowsOfTheJSONAndATotal) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPython3);
  const std::string query = "?repoID=1&from=2024-03-01&to=2024-04-30&by=issue";
  const json report = Report("from=2024-03-01&to=2024-04-30&by=issue");
  const web::Response csv = Get(kReport + ".csv" + query);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"report_ac_me-shop_2024-03-01_2024-04-30.csv\"");
  const json cells = ReadWithPython(kReadCSV, csv.body, ".csv");
  // The two extra lines are the heading and the total.
  ASSERT_EQ(cells.size(), report["rows"].size() + 2) << csv.body;
  EXPECT_EQ(cells[0], json::parse(R"(["key","issue_id","issue_name","seconds","hours","entries"])"));
  for (std::size_t i = 0; i < report["rows"].size(); ++i) {
    const json& row = report["rows"][i];
    std::string name = row["issue_name"];
    if (name.starts_with("=")) name = "'" + name;  // never a formula
    // The csv module returns text for every cell, so the JSON numbers are dumped to text first:
    // 12600 becomes "12600" and 3.5 becomes "3.5".
    EXPECT_EQ(cells[i + 1], (json{row["key"], row["issue_id"].dump(), name, row["seconds"].dump(), row["hours"].dump(),
                                  row["entries"].dump()}));
  }
  // The total has no id or name, so those two cells stay empty and the numbers keep their columns.
  EXPECT_EQ(cells.back(), (json{"total", "", "", "18000", "5.0", "4"}));

  const web::Response month = Get(kReport + ".csv?repoID=1&from=2024-03-01&to=2024-04-30");
  // Calendar groupings have no id and name columns. Comparing the raw bytes also fixes the CRLF
  // line ends, which the reader above would hide.
  EXPECT_EQ(month.body,
            "key,seconds,hours,entries\r\n2024-03,5400,1.5,2\r\n2024-04,12600,3.5,2\r\ntotal,18000,5.0,4\r\n");
}

TEST_F(ReportEndpointsTest, TheXLSXHoldsTheSummaryAndEveryEntryAsOpenpyxlReadsThem) {
  // The judge is Debian's openpyxl, which scripts/deps installs: without it the test fails.
  const auto probe = testsupport::RunCommand({kPython, "-c", "import openpyxl"});
  if (probe.status != 0) FAIL() << "python3-openpyxl is missing (scripts/deps installs it): " << probe.output;
  // A temporary folder of this test's own, since tests running beside it write workbooks too.
  std::string tmp = (std::filesystem::temp_directory_path() / "kelvra-xlsx-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so from here tmp holds the real name of the
  // folder.
  ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
  // Set after the path was built, since temp_directory_path reads TMPDIR too. Files that the
  // export writes under TMPDIR then land in this folder, where the check at the end would find any
  // left behind.
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);
  for (const char* by : {"month", "worker", "issue"}) {
    SCOPED_TRACE(by);
    const std::string query = std::string("from=2024-03-01&to=2024-04-30&by=") + by;
    const json report = Report(query);
    const web::Response xlsx = Get(kReport + ".xlsx?repoID=1&" + query);
    ASSERT_EQ(xlsx.status, 200) << xlsx.body.substr(0, 200);
    EXPECT_EQ(xlsx.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(xlsx.Header("Content-Disposition"),
              "attachment; filename=\"report_ac_me-shop_2024-03-01_2024-04-30.xlsx\"");
    const json book = ReadWithPython(kReadXLSX, xlsx.body, ".xlsx");
    ASSERT_TRUE(book.is_object()) << book;
    std::vector<std::string> sheets;
    for (const auto& [name, rows] : book.items()) sheets.push_back(name);
    EXPECT_EQ(sheets, (std::vector<std::string>{"Entries", "Summary"}));  // json sorts the names

    const json& summary = book["Summary"];
    const bool calendar = std::string(by) == "month";
    // A calendar row is key, hours, seconds, entries; the others are id, name, hours, seconds,
    // entries. The name column moves the numbers one place to the right.
    const std::size_t hoursCol = calendar ? 1 : 2;
    // A lower bound, because the sheet goes on after the heading, the rows and the total: its last
    // row is a note on the period and the zone.
    ASSERT_GE(summary.size(), report["rows"].size() + 2);
    for (std::size_t i = 0; i < report["rows"].size(); ++i) {
      SCOPED_TRACE(i);
      const json& row = report["rows"][i];
      // Skips the heading. Each cell is [value, type, number format], so the second index below
      // picks one of these.
      const json& cells = summary[i + 1];
      if (calendar) {
        EXPECT_EQ(cells[0][0], row["key"]);
        EXPECT_EQ(cells[0][1], "s");
      } else {
        const char* id = std::string(by) == "worker" ? "worker_id" : "issue_id";
        const char* name = std::string(by) == "worker" ? "worker_name" : "issue_name";
        EXPECT_EQ(cells[0][0], row[id]);
        // Text as text, the formula too; no name is an empty cell.
        EXPECT_EQ(cells[1][0], row[name].is_null() ? json(nullptr) : row[name]);
        if (!row[name].is_null()) {
          EXPECT_EQ(cells[1][1], "s");
        }
      }
      EXPECT_DOUBLE_EQ(cells[hoursCol][0].get<double>(), row["hours"].get<double>());
      EXPECT_EQ(cells[hoursCol][1], "n");
      // The format rounds only what is displayed; the value compared above is the full one.
      EXPECT_EQ(cells[hoursCol][2], "0.00");
      EXPECT_EQ(cells[hoursCol + 1][0], row["seconds"]);
      EXPECT_EQ(cells[hoursCol + 2][0], row["entries"]);
    }
    const json& total = summary[report["rows"].size() + 1];
    EXPECT_EQ(total[0][0], "Total");
    EXPECT_DOUBLE_EQ(total[hoursCol][0].get<double>(), report["total_hours"].get<double>());
    EXPECT_EQ(total[hoursCol + 1][0], report["total_seconds"]);
    EXPECT_EQ(summary.back()[0][0], "2024-03-01 to 2024-04-30, both included, days cut in Europe/Warsaw");

    // Every counted entry in time order, its time read in Warsaw.
    const json want = json::parse(R"js([
      ["2024-03-31T00:30:00", 10, "first", 1, "Ann A", 0.5],
      ["2024-03-31T23:59:00", 10, "first", 2, "bob", 1.0],
      ["2024-04-01T00:00:00", 11, "=HYPERLINK(\"http://x\")", 1, "Ann A", 1.5],
      ["2024-04-15T12:00:00", 11, "=HYPERLINK(\"http://x\")", 99, null, 2.0]])js");
    const json& entries = book["Entries"];
    // One more than the entries, for the heading. The list is the same for all three groupings.
    ASSERT_EQ(entries.size(), want.size() + 1);
    EXPECT_EQ(entries[0][0][0], "Time");
    double hours = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      json values = json::array();
      for (const json& c : entries[i + 1]) values.push_back(c[0]);
      EXPECT_EQ(values, want[i]);
      // A real date cell, not text that looks like a date, so a spreadsheet can sort and reckon
      // with it.
      EXPECT_EQ(entries[i + 1][0][1], "d");
      EXPECT_EQ(entries[i + 1][2][1], "s");
      EXPECT_EQ(entries[i + 1][5][2], "0.00");
      hours += values[5].get<double>();
    }
    // The entries add up to the report's total: 0.5 + 1.0 + 1.5 + 2.0 = 5.0 hours.
    EXPECT_DOUBLE_EQ(hours, report["total_hours"].get<double>());
  }
  // The workbooks' temporary files are gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  ::unsetenv("TMPDIR");
  // Removes the folder with its contents, so it goes even when the check above found files in it.
  std::filesystem::remove_all(tmp);
}

}  // namespace
