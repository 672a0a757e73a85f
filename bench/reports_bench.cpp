// Load loop for bench/reports: runs one report scenario for a fixed time on N threads and prints
// "requests/s p50_ms p99_ms errors".
//
//   reports_bench run --layer raw|service|handler --scenario years|quarters|issues|report-month|
//                     report-worker|report-xlsx --concurrency N --seconds S --customer ID --repo ID
//                     --year Y --quarter Q --page P --size E --from D --to D --tz ZONE
//
// The report scenarios: report-month and report-worker are repo/report by=month and by=worker
// from --from to --to in --tz; report-xlsx is repo/report.xlsx by=month (handler layer only).
// run also prints the process's peak RSS in MB as a fifth field.
//   reports_bench sql [the options of run]
//                                 the statements of one request with their parameters written in,
//                                 one a line, for EXPLAIN in the mariadb client (all are integers)
//   reports_bench hash            bcrypt ($2a$, cost 10) of the password on standard input
//   reports_bench token --customer ID --email E
//                                 an access token signed by the authentication service with the
//                                 configuration of the environment (AUTH_JWT_SECRET, ...), for
//                                 when no log-in endpoint is installed
//
// Layers:
//   raw      the statements the service runs (ReportRepo's own), prepared once per
//            connection and executed directly with MariaDB Connector/C, one connection per thread
//   service  RepoService over the blocking pool, run to its end on each thread (async::RunSync)
//   handler  the four routes in process (web::App::Dispatch): parameter parsing, service, JSON,
//            over the awaitable pool on Dispatch's loop as on the server's io threads; the
//            customer id is set by a stand-in for the authentication middleware
// The database comes from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and DB_NAME.

#include "config/config.h"
#include "db/mariadb.h"
#include "delivery/locals.h"
#include "delivery/web/api/restricted/repo.h"
#include "repository/report_repo.h"
#include "service/authService/auth.h"
#include "service/emailService/service.h"
#include "service/repoService/report_query.h"
#include "service/repoService/service.h"
#include "utils/calendar/periods.h"
#include "utils/tz/zone.h"

#include <async/run_sync.h>
#include <sql/async_pool.h>
#include <sql/pool.h>
#include <web/app.h>
#include <web/ctx.h>

#include <sys/resource.h>

#include <crypt.h>
#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using utils::pagination::BoundStatement;

// The defaults describe a complete run, so a bare "run" measures the years scenario through the
// service layer with 8 threads for 10 seconds. Fields a scenario doesn't use are ignored: year and
// quarter matter to quarters and issues, while from, to and tz matter to the report scenarios.
struct Args {
  std::string layer = "service";
  std::string scenario = "years";
  int concurrency = 8;
  double seconds = 10;
  std::uint64_t customer = 1;
  std::uint64_t repo = 1;
  std::uint64_t year = 2023;
  std::uint64_t quarter = 2;
  std::uint64_t page = 1;
  std::uint64_t size = 20;
  std::string from = "2023-01-01";
  std::string to = "2023-12-31";
  std::string tz = "Europe/Warsaw";
};

// Matches by prefix, so report-month, report-worker and report-xlsx share one branch in
// RawStatements, Target and Run.
bool IsReport(const Args& a) { return a.scenario.starts_with("report-"); }
// Everything except report-worker groups by month, report-xlsx included. The view refers to a
// string literal, so it stays valid after the call.
std::string_view ReportBy(const Args& a) { return a.scenario == "report-worker" ? "worker" : "month"; }

// Exits with status 2, which keeps a setup or usage failure apart from the status 1 that Run
// returns when requests failed. It may be called from a worker thread and ends the whole process.
[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "reports_bench: %s\n", text.c_str());
  std::exit(2);
}

// A variable that is set but empty counts as set and wins over the fallback. Without a fallback
// the variable is required, and the process ends with a message naming it.
std::string Env(const char* name, const char* fallback = nullptr) {
  if (const char* v = std::getenv(name)) return v;
  if (fallback) return fallback;
  Die(fmt::format("{} is not set", name));
}

Args Parse(int argc, char** argv) {
  Args a;
  // Options come in name and value pairs after the command word, hence the start at 2 and the step
  // of 2. A repeated option overwrites the earlier value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--layer")
      a.layer = v;
    else if (k == "--scenario")
      a.scenario = v;
    else if (k == "--concurrency")
      a.concurrency = std::stoi(v);
    else if (k == "--seconds")
      a.seconds = std::stod(v);
    else if (k == "--customer")
      a.customer = std::stoull(v);
    else if (k == "--repo")
      a.repo = std::stoull(v);
    else if (k == "--year")
      a.year = std::stoull(v);
    else if (k == "--quarter")
      a.quarter = std::stoull(v);
    else if (k == "--page")
      a.page = std::stoull(v);
    else if (k == "--size")
      a.size = std::stoull(v);
    else if (k == "--from")
      a.from = v;
    else if (k == "--to")
      a.to = v;
    else if (k == "--tz")
      a.tz = v;
    else
      Die("unknown option " + k);
  }
  // Drive turns this number into a vector size and divides the load by it, so zero would measure
  // nothing and a negative value would become a huge size.
  if (a.concurrency < 1) Die("--concurrency must be at least 1");
  return a;
}

// DB_PORT, DB_USER and DB_NAME must be set; the host falls back to the local machine and the
// password to an empty one.
sql::Options DbOptions() {
  sql::Options o;
  o.host = Env("DB_HOST", "127.0.0.1");
  o.port = std::stoll(Env("DB_PORT"));
  o.user = Env("DB_USER");
  o.password = Env("DB_PASSWORD", "");
  o.database = Env("DB_NAME");
  return o;
}

// ---- raw: Connector/C directly ------------------------------------------------------------

class RawConnection {
 public:
  // A failed connection ends the process instead of counting as a request error, so a run never
  // reports figures from fewer connections than were asked for.
  explicit RawConnection(const sql::Options& o) : m_(mysql_init(nullptr)) {
    if (!mysql_real_connect(m_, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(),
                            static_cast<unsigned>(o.port), nullptr, 0)) {
      Die(fmt::format("connect: {}", mysql_error(m_)));
    }
    // Set before anything is prepared, so text parameters and results use utf8mb4 on this
    // connection.
    mysql_set_character_set(m_, "utf8mb4");
  }
  // Statements are closed before the connection because closing one sends a command to the server
  // over it.
  ~RawConnection() {
    for (auto& [text, stmt] : stmts_) mysql_stmt_close(stmt);
    mysql_close(m_);
  }
  // The object owns its connection and statements, and a copy would close both a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Executes and reads every row; false on any failure.
  bool Run(const BoundStatement& s) {
    MYSQL_STMT* stmt = Prepared(s.text);
    if (!stmt) return false;
    // The bind structures hold pointers into ints, texts and lengths. All are sized up front and
    // never grow, because a reallocation would leave those pointers dangling before the execute
    // reads them.
    std::vector<MYSQL_BIND> params(s.params.size());
    std::vector<long long> ints(s.params.size());
    std::vector<std::string> texts(s.params.size());
    std::vector<unsigned long> lengths(s.params.size());
    for (std::size_t i = 0; i < s.params.size(); ++i) {
      // Zeroing matters for the fields not assigned below, such as the null indicator and the
      // length pointer, which the library would otherwise read as garbage.
      std::memset(&params[i], 0, sizeof(MYSQL_BIND));
      const sql::Value& v = s.params[i];
      if (const auto* x = v.IfInt()) {
        ints[i] = *x;
        params[i].buffer_type = MYSQL_TYPE_LONGLONG;
        params[i].buffer = &ints[i];
      } else if (const auto* u = v.IfUint()) {
        // The cast keeps the bit pattern and is_unsigned tells the library how to read it. For
        // example 18446744073709551615 is stored as -1 here and still reaches the server as the
        // original value.
        ints[i] = static_cast<long long>(*u);
        params[i].buffer_type = MYSQL_TYPE_LONGLONG;
        params[i].buffer = &ints[i];
        params[i].is_unsigned = 1;
      } else if (const auto* t = v.IfText()) {
        texts[i] = *t;
        lengths[i] = texts[i].size();
        params[i].buffer_type = MYSQL_TYPE_STRING;
        params[i].buffer = texts[i].data();
        params[i].buffer_length = lengths[i];
        params[i].length = &lengths[i];
      } else {
        Die("unsupported parameter kind");
      }
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt, params.data())) return false;
    if (mysql_stmt_execute(stmt)) return false;

    // Metadata is null for a statement that yields no result set. columns is then 0, and the
    // binding and fetching below are skipped.
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    const unsigned columns = meta ? mysql_num_fields(meta) : 0;
    std::vector<MYSQL_BIND> out(columns);
    std::vector<std::array<char, 512>> buffers(columns);
    std::vector<unsigned long> outLengths(columns);
    std::vector<my_bool> nulls(columns);
    for (unsigned i = 0; i < columns; ++i) {
      std::memset(&out[i], 0, sizeof(MYSQL_BIND));
      // Each column is fetched as text whatever its type, into a fixed buffer of 512 bytes, so the
      // loop needs no knowledge of the report's columns. The values themselves are not looked at.
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = buffers[i].data();
      out[i].buffer_length = buffers[i].size();
      out[i].length = &outLengths[i];
      out[i].is_null = &nulls[i];
    }
    bool ok = true;
    if (columns > 0) {
      // Storing the result brings all rows to the client before the first fetch, so the time
      // measured includes their transfer and the connection is free for the next statement.
      ok = mysql_stmt_bind_result(stmt, out.data()) == 0 && mysql_stmt_store_result(stmt) == 0;
      while (ok) {
        const int r = mysql_stmt_fetch(stmt);
        if (r == MYSQL_NO_DATA) break;
        // A value longer than its 512-byte buffer is reported as truncated. The row was still
        // read, so that counts as success; other non-zero results end the loop as a failure.
        if (r != 0 && r != MYSQL_DATA_TRUNCATED) ok = false;
      }
      // Releases the stored rows, since the same cached statement is executed again by the next
      // request.
      mysql_stmt_free_result(stmt);
    }
    if (meta) mysql_free_result(meta);
    return ok;
  }

 private:
  // Caches by the statement's text, so preparing costs a round trip only on the first request of a
  // connection. The map owns the handles until the destructor closes them.
  MYSQL_STMT* Prepared(const std::string& text) {
    auto it = stmts_.find(text);
    if (it != stmts_.end()) return it->second;
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(stmt, text.data(), text.size())) Die(fmt::format("prepare: {}", mysql_stmt_error(stmt)));
    stmts_.emplace(text, stmt);
    return stmt;
  }

  MYSQL* m_;
  std::map<std::string, MYSQL_STMT*> stmts_;
};

// What one request of the scenario runs: the access check, then the report's statements.
std::vector<BoundStatement> RawStatements(const Args& a) {
  using Reports = repository::ReportRepo;
  // The access check comes first for every scenario, so issues adds up to three statements per
  // request: the check, the count and the page.
  std::vector<BoundStatement> out{Reports::RepositoriesStatement(a.customer)};
  if (a.scenario == "years") {
    out.push_back(Reports::YearSpanStatement(a.repo));
  } else if (a.scenario == "quarters") {
    out.push_back(Reports::QuarterSumsStatement(a.repo, a.year));
  } else if (IsReport(a)) {
    // The bounds as the service computes them: the zone's first instants of the periods' days.
    const std::string repo = std::to_string(a.repo);
    const auto q = service::repoService::ParseReportQuery(
        {.RepoID = repo, .From = a.from, .To = a.to, .By = ReportBy(a), .TimeZone = a.tz}, "UTC");
    if (!q) Die("report parameters: " + q.error().Text());
    const auto zone = utils::tz::Find(q->TimeZone);
    if (!zone) Die("unknown time zone " + q->TimeZone);
    // The upper bound is the first instant of the day after the last one. With --to 2023-12-31 it
    // is the start of 2024-01-01 in the zone, which covers the last day whole even when a clock
    // change makes it 23 or 25 hours long.
    const repository::ReportScope scope{
        .repo = a.repo, .from = zone->DayStart(q->FromDay), .to = zone->DayStart(q->ToDay + 1)};
    if (q->By == utils::calendar::Grouping::kWorker) {
      out.push_back(Reports::ReportWorkersStatement(scope, service::repoService::kMaxReportRows + 1));
    } else {
      const auto periods = utils::calendar::Periods(q->FromDay, q->ToDay, q->By, service::repoService::kMaxReportRows);
      if (!periods) Die("too many periods");
      std::vector<std::int64_t> starts;
      // Starts at 1 because the first period begins at scope.from already. The year 2023 by month
      // has 12 periods and so gives 11 starts, February to December.
      for (std::size_t i = 1; i < periods->size(); ++i) starts.push_back(zone->DayStart((*periods)[i].firstDay));
      out.push_back(Reports::ReportPeriodsStatement(scope, starts));
    }
  } else if (a.scenario == "issues") {
    // The count and the page are both derived from one base statement, so they filter on the same
    // repository, year and quarter.
    const BoundStatement base = Reports::IssuesStatement(a.repo, a.year, a.quarter);
    out.push_back(utils::pagination::CountStatement(base));
    out.push_back(utils::pagination::PageStatement(base, {a.page, a.size}));
  } else {
    Die("unknown scenario " + a.scenario);
  }
  return out;
}

// Builds the request target for the handler layer. Scenario report-xlsx with the defaults gives
// /api/v1/restricted/repo/report.xlsx?repoID=1&from=2023-01-01&to=2023-12-31&by=month&tz=Europe/Warsaw.
std::string Target(const Args& a) {
  const std::string repo = fmt::format("repoID={}", a.repo);
  if (a.scenario == "years") return "/api/v1/restricted/repo/get-years?" + repo;
  if (a.scenario == "quarters") return fmt::format("/api/v1/restricted/repo/get-quarters?{}&year={}", repo, a.year);
  if (IsReport(a)) {
    return fmt::format("/api/v1/restricted/repo/report{}?{}&from={}&to={}&by={}&tz={}",
                       a.scenario == "report-xlsx" ? ".xlsx" : "", repo, a.from, a.to, ReportBy(a), a.tz);
  }
  return fmt::format("/api/v1/restricted/repo/get-issues?{}&year={}&quarter={}&page_number={}&elements_per_page={}",
                     repo, a.year, a.quarter, a.page, a.size);
}

// ---- the loop -----------------------------------------------------------------------------

struct Totals {
  // One entry per request, failed ones included, so the size of this vector is also the request
  // count.
  std::vector<double> latenciesMs;
  std::uint64_t errors = 0;
};

// Calls makeWorker once on each thread and then the operation it returns in a closed loop, the
// next request starting as soon as the last one ends. makeWorker is shared by reference and runs
// concurrently, so it must tolerate that. What it captures need only live until Drive returns,
// because the threads are joined here.
template <class MakeWorker>
Totals Drive(const Args& a, MakeWorker makeWorker) {
  // Sized before the threads start, so each thread can keep a reference to its own element and
  // record without a lock.
  std::vector<Totals> perThread(static_cast<std::size_t>(a.concurrency));
  std::atomic<bool> go{false};
  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(a.seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < a.concurrency; ++t) {
    threads.emplace_back([&, t] {
      // Made on the worker's own thread and before the wait for go, which keeps opening a raw
      // connection out of the measured time.
      auto op = makeWorker();
      Totals& mine = perThread[static_cast<std::size_t>(t)];
      // Room for 65536 samples up front, since growing the vector between requests would show up
      // in the next latency.
      mine.latenciesMs.reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      // The end is taken after the start signal, per thread. A request begun before it runs to
      // completion and is counted, even if it finishes later.
      const auto end = Clock::now() + duration;
      for (auto start = Clock::now(); start < end;) {
        const bool ok = op();
        const auto done = Clock::now();
        mine.latenciesMs.push_back(std::chrono::duration<double, std::milli>(done - start).count());
        if (!ok) ++mine.errors;
        // Reuses the finish time as the next start, so a sample also contains the little
        // bookkeeping done since the previous request.
        start = done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connections open first
  go = true;
  for (auto& th : threads) th.join();
  Totals all;
  for (auto& t : perThread) {
    all.latenciesMs.insert(all.latenciesMs.end(), t.latenciesMs.begin(), t.latenciesMs.end());
    all.errors += t.errors;
  }
  return all;
}

// Takes the sample at index p * (n - 1), rounded down, without interpolating. With 200 samples p50
// reads index 99 and p99 index 197 of the sorted order. It only partly sorts and reorders v in
// place, which is harmless to a second call because nth_element needs no prior order.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

int Run(const Args& a) {
  const sql::Options options = DbOptions();
  Totals totals;
  if (a.layer == "raw") {
    // Built once and shared read-only by the threads, so the raw layer's time excludes building
    // statements and computing report bounds.
    const std::vector<BoundStatement> statements = RawStatements(a);
    totals = Drive(a, [&] {
      auto conn = std::make_shared<RawConnection>(options);
      return [conn, &statements] {
        bool ok = true;
        // Run stands on the left of && so that the remaining statements execute even after one has
        // failed, and each request puts the same load on the server.
        for (const BoundStatement& s : statements) ok = conn->Run(s) && ok;
        return ok;
      };
    });
  } else {
    auto opened = sql::Pool::Open(options);
    if (!opened) Die("pool: " + opened.error().Text());
    auto pool = std::make_shared<sql::Pool>(std::move(*opened));
    // Both limits equal the thread count because a thread has at most one request in flight.
    pool->SetMaxOpenConns(a.concurrency);
    pool->SetMaxIdleConns(a.concurrency);
    const auto svc = service::repoService::New(db::RepoHandle(pool));
    if (a.layer == "service") {
      totals = Drive(a, [&] {
        return [&svc, &a] {
          if (a.scenario == "years") return async::RunSync(svc.GetYearsForUser(a.customer, a.repo)).has_value();
          if (IsReport(a)) {
            const std::string repo = std::to_string(a.repo);
            // Parsed inside the operation, so each request pays for it here, unlike the raw layer.
            // Parameters that fail to parse count as an error.
            const auto q = service::repoService::ParseReportQuery(
                {.RepoID = repo, .From = a.from, .To = a.to, .By = ReportBy(a), .TimeZone = a.tz}, "UTC");
            return q && async::RunSync(svc.GetReportForUser(a.customer, *q)).has_value();
          }
          if (a.scenario == "quarters") {
            return async::RunSync(svc.GetQuartersForUser(a.customer, a.repo, a.year)).has_value();
          }
          return async::RunSync(svc.GetIssuesForUser(a.customer, a.repo, a.year, a.quarter, {a.page, a.size}))
              .has_value();
        };
      });
    } else if (a.layer == "handler") {
      web::App app;
      const std::uint64_t customer = a.customer;
      // Registered ahead of the routes. It fills in the locals a signed-in customer would have and
      // then passes control on with Next.
      app.Use([customer](web::Ctx& c) -> async::Task<web::MaybeError> {
        auto& locals = c.Locals<delivery::Locals>();
        locals.userID = customer;
        locals.user.emplace().UserID = customer;
        locals.sessionID = 1;
        co_return co_await c.Next();
      });
      web::Router group = app.Group("/api/v1/restricted/repo");
      // As the server has them: over the process-wide database, on the awaitable pool of the loop
      // that Dispatch runs them on.
      db::SetForTesting(pool);
      db::SetAsyncForTesting(std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(*pool)));
      delivery::web::api::restricted::RepoHandlerRoutes(group);
      const std::string target = Target(a);
      totals = Drive(a, [&] {
        return [&app, &target] {
          web::Request req;
          req.target = target;
          // A status other than 200 counts as an error, so a refused repository or a bad parameter
          // shows in the errors field.
          return app.Dispatch(std::move(req)).status == 200;
        };
      });
    } else {
      Die("unknown layer " + a.layer);
    }
  }
  // Divides by the requested seconds, not the elapsed ones, and counts failed requests too: 5000
  // samples in a 10 second run print 500.0.
  const double rps = static_cast<double>(totals.latenciesMs.size()) / a.seconds;
  const double p50 = Percentile(totals.latenciesMs, 0.50);
  const double p99 = Percentile(totals.latenciesMs, 0.99);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in kilobytes on Linux, so 204800 prints as 200.0 MB. It covers the whole process,
  // load threads and stored samples included.
  std::printf("%.1f %.3f %.3f %llu %.1f\n", rps, p50, p99, static_cast<unsigned long long>(totals.errors),
              static_cast<double>(usage.ru_maxrss) / 1024);
  return totals.errors == 0 ? 0 : 1;
}

// Needs no database, since RawStatements only builds text and parameters. Each '?' in the text is
// taken as a placeholder and replaced by the next parameter in order, so "id = ?" with 7 becomes
// "id = 7". A text parameter ends the run because nothing here quotes or escapes.
int Sql(const Args& a) {
  for (const BoundStatement& st : RawStatements(a)) {
    std::string text;
    std::size_t next = 0;
    for (const char ch : st.text) {
      if (ch != '?') {
        text += ch;
        continue;
      }
      if (next >= st.params.size()) Die("more placeholders than parameters");
      const sql::Value& v = st.params[next++];
      if (const auto* i = v.IfInt())
        text += std::to_string(*i);
      else if (const auto* u = v.IfUint())
        text += std::to_string(*u);
      else
        Die("only integer parameters can be written in");
    }
    std::printf("%s\n", text.c_str());
  }
  return 0;
}

int Hash() {
  std::string password;
  // getline drops the line end, so the newline typed or piped after the password doesn't become
  // part of what is hashed.
  std::getline(std::cin, password);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null source of random bytes the library draws the salt from the system, so the same
  // password gives a different hash each time.
  if (!crypt_gensalt_rn("$2a$", 10, nullptr, 0, salt, sizeof salt)) Die("gensalt failed");
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  // The crypt library may signal failure with a string beginning with '*' instead of null, so both
  // are checked before printing.
  if (!hash || hash[0] == '*') Die("crypt failed");
  std::printf("%s\n", hash);
  return 0;
}

// Reads its own options because Parse would reject --email as unknown.
int Token(int argc, char** argv) {
  std::uint64_t customer = 0;
  std::string email;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--customer")
      customer = std::stoull(argv[i + 1]);
    else if (k == "--email")
      email = argv[i + 1];
    else
      Die("unknown option " + k);
  }
  config::Init();
  const config::Config& cfg = config::Get();
  // No database is opened: the service gets a null handle, and generateAccessToken is the only
  // call made on it.
  const service::authService::AuthService auth(db::RepoHandle(nullptr), cfg.Auth, cfg.App,
                                               service::emailService::EmailService(cfg.Email));
  model::Customer c;
  c.ID = customer;
  c.Email = email;
  c.Role = "user";
  auto token = auth.generateAccessToken(c);
  if (!token) Die("token: " + token.error().Text());
  std::printf("%s\n", token->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: reports_bench run|sql|hash|token [options]");
  const std::string cmd = argv[1];
  // hash and token are handled before Parse is reached, as neither takes the options of a run.
  if (cmd == "hash") return Hash();
  if (cmd == "token") return Token(argc, argv);
  if (cmd == "sql") return Sql(Parse(argc, argv));
  if (cmd == "run") {
    // Once, before any thread opens a connection.
    if (mysql_library_init(0, nullptr, nullptr) != 0) Die("mysql_library_init failed");
    return Run(Parse(argc, argv));
  }
  Die("unknown command " + cmd);
}
