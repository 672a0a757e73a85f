// Metrics and request ids of the real server over loopback. The metrics page on its own listener:
// the counters move with real requests, route labels are patterns (never a raw path), methods
// outside HTTP's own share one label, and Prometheus's promtool accepts the page as scraped. Request
// ids: a client's acceptable id is echoed, anything else replaced, on every kind of reply, and the
// error entries and failed statements of a request name its id.

#include "support/auth_server.h"
#include "support/command.h"
#include "support/http_client.h"
#include "support/judges.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::HttpFields;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// Compared as a whole string, so a change in parameter order or spacing fails the test. The public
// port's reply to /metrics is checked for not having this type.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// Used with regex_match, so the whole id must be 32 lowercase hex digits. An over-long id of 65
// letters a, echoed by mistake, would not pass as generated, although a is a hex digit.
const std::regex kGeneratedID("[0-9a-f]{32}");

// The test-route server (tests/fixtures/lifecycle_server.cpp) without a database, with metrics on.
struct PlainServer {
  // Both ports must stay declared above process: members are initialised in declaration order, and
  // the constructor passes the ports to Options to start the process.
  int port = testsupport::FreePort();
  int metricsPort = testsupport::FreePort();
  ServerProcess process;

  // Waits for the public port only; a test that scrapes waits for metricsPort itself. A
  // constructor cannot use the ASSERT macros, so a server that does not come up is recorded as a
  // failure and the test body still runs.
  explicit PlainServer(std::map<std::string, std::string> extra = {}) : process(Options(port, metricsPort, extra)) {
    EXPECT_TRUE(process.WaitForPort(port)) << process.Stderr();
  }

  // Static, so it can run before the object exists, in the constructor's initialiser, and so a
  // test can take the same environment and start the process itself.
  static ServerProcess::Options Options(int port, int metricsPort, std::map<std::string, std::string> extra) {
    ServerProcess::Options o;
    o.binary = testsupport::FixtureBinary("lifecycle_server");
    o.env = {{"SERVER_HOST", "127.0.0.1"},
             {"SERVER_PORT", std::to_string(port)},
             {"METRICS_PORT", std::to_string(metricsPort)},
             {"DB_HOST", "127.0.0.1"},
             {"DB_PORT", "1"},
             {"TERM", "dumb"}};
    // merge moves over only the keys that extra lacks, so the caller's values win over the
    // defaults above. With METRICS_PORT in both, the default stays behind in o.env and is dropped
    // by the assignment on the next line. Merging the other way round would make the defaults win.
    extra.merge(o.env);
    o.env = std::move(extra);
    return o;
  }

  HttpResponse Request(std::string_view method, std::string_view target, const HttpFields& headers = {},
                       std::string_view body = {}) const {
    // A fetch that gets no reply becomes a default-constructed response, so callers can compare
    // fields directly without testing an optional first.
    auto r = Fetch(static_cast<std::uint16_t>(port), method, target, headers, body);
    return r ? *r : HttpResponse{};
  }
};

HttpResponse Scrape(int metricsPort) {
  auto r = Fetch(static_cast<std::uint16_t>(metricsPort), "GET", "/metrics");
  return r ? *r : HttpResponse{};
}

// The value of the sample line that starts with `series` followed by a space, or -1.
double Sample(const std::string& page, const std::string& series) {
  // The leading newline ties the match to the start of a line, and the trailing space to the end
  // of the series name, so asking for a_count does not find a_count_total or a mention inside a
  // HELP line. The page gets a newline in front as well, so that its first line can match.
  const std::string key = "\n" + series + " ";
  const auto at = ("\n" + page).find(key);
  // Returning -1 keeps a missing series apart from one whose value is 0, so a check for 0, or for
  // at least 0, also proves that the series is on the page.
  if (at == std::string::npos) return -1;
  // The position was found in the page with one extra character in front, hence the minus 1. For
  // the page "up 1" and the series "up", the key has 4 characters and is found at 0, so the number
  // is read from index 0 + 4 - 1 = 3.
  return std::strtod(page.c_str() + at + key.size() - 1, nullptr);
}

// promtool's verdict on the page (its output; empty when it accepts the page), or nullopt when
// promtool is not installed (the test ends with KELVRA_REQUIRE_JUDGES, which skips or fails it).
std::optional<std::string> PromtoolProblems(const std::string& page) {
  const auto promtool = testsupport::FindOnPath("promtool");
  if (!promtool) return std::nullopt;
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's page.
  const auto file = std::filesystem::temp_directory_path() / ("kelvra-metrics-" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement, so the page is flushed and
  // closed before the shell opens the file.
  std::ofstream(file) << page;
  // promtool reads the page from standard input, and the redirection needs a shell.
  const auto result =
      testsupport::RunCommand({"/bin/sh", "-c", *promtool + " check metrics < '" + file.string() + "'"});
  std::filesystem::remove(file);
  // Output counts as a problem even with exit status 0, so a remark that promtool does not treat
  // as an error still fails the test.
  if (result.status == 0 && result.output.empty()) return std::string();
  return "status " + std::to_string(result.status) + ": " + result.output;
}

// Sends a known set of requests to a freshly started server, then scrapes once and compares the
// samples with that set. The exact counts hold only while nothing else calls those routes before
// the scrape.
TEST(Metrics, CountRequestsByRoutePatternOnTheirOwnListenerAndPassPromtool) {
  PlainServer server;
  ASSERT_TRUE(server.process.WaitForPort(server.metricsPort)) << server.process.Stderr();
  EXPECT_NE(server.process.Stderr().find("Metrics available at http://127.0.0.1:" + std::to_string(server.metricsPort) +
                                         "/metrics\n"),
            std::string::npos)
      << server.process.Stderr();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Request("GET", "/health").status, 200);
  EXPECT_EQ(server.Request("POST", "/test/unauthorized").status, 401);
  EXPECT_EQ(server.Request("POST", "/test/throw-text").status, 500);
  // Paths no route answers, and a method HTTP does not define: neither may add a label value.
  EXPECT_EQ(server.Request("POST", "/secret-token-abc123/x").status, 405);
  EXPECT_EQ(server.Request("POST", "/another-raw-path").status, 405);
  // The method is not one of HTTP's, so it is counted under method="other". Otherwise a client
  // could add a new series with each method it invents.
  EXPECT_EQ(server.Request("BREW", "/coffee-pot-path").status, 405);
  // OPTIONS is answered with 200 although no route has this path. It keeps its own method label,
  // but its route label is still unmatched.
  EXPECT_EQ(server.Request("OPTIONS", "/options-raw-path").status, 200);

  const HttpResponse scraped = Scrape(server.metricsPort);
  ASSERT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.Header("Content-Type"), kMetricsType);
  const std::string& page = scraped.body;
  EXPECT_GE(Sample(page, R"(http_requests_total{method="GET",route="/health",code="200"})"), 3) << page;
  EXPECT_EQ(Sample(page, R"(http_requests_total{method="POST",route="/test/unauthorized",code="401"})"), 1);
  EXPECT_EQ(Sample(page, R"(http_requests_total{method="POST",route="/test/throw-text",code="500"})"), 1);
  // The two POSTs to different unknown paths land in one series, hence 2.
  EXPECT_EQ(Sample(page, R"(http_requests_total{method="POST",route="unmatched",code="405"})"), 2) << page;
  EXPECT_EQ(Sample(page, R"(http_requests_total{method="other",route="unmatched",code="405"})"), 1) << page;
  EXPECT_EQ(Sample(page, R"(http_requests_total{method="OPTIONS",route="unmatched",code="200"})"), 1) << page;
  EXPECT_GE(Sample(page, R"(http_request_duration_seconds_count{method="GET",route="/health"})"), 3);
  // Prometheus buckets are cumulative: le="10" counts every request that took at most 10 seconds,
  // including those already counted in smaller buckets.
  EXPECT_GE(Sample(page, R"(http_request_duration_seconds_bucket{method="GET",route="/health",le="10"})"), 3);
  // Expecting 0, and not the -1 of a missing series, requires the pool gauge to be on the page
  // even without a database.
  EXPECT_EQ(Sample(page, "kelvra_db_pool_open_connections"), 0) << "no database: no pool";
  EXPECT_EQ(Sample(page, "kelvra_bcrypt_gate_waiting_callers"), 0);
  // Fragments are searched for in the whole page, so a path that is shortened or put in some other
  // label is found too.
  for (const char* raw : {"secret-token", "another-raw-path", "coffee", "BREW", "options-raw-path"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }

  if (const auto problems = PromtoolProblems(page)) {
    EXPECT_EQ(*problems, "") << page;
  }

  // The public port has no metrics page, and the metrics port nothing but it.
  EXPECT_NE(server.Request("GET", "/metrics").Header("Content-Type"), kMetricsType);
  EXPECT_EQ(Fetch(static_cast<std::uint16_t>(server.metricsPort), "GET", "/health")->status, 404);
  server.process.Signal(SIGTERM);
  EXPECT_EQ(server.process.Wait(30s), 0) << server.process.Stderr();
  // Stands last because it can end the test: without promtool, all the checks above have still
  // run.
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPromtool);
}

// In each case the server must go on serving its public port and exit with 0; a bad metrics
// setting costs only the metrics listener.
TEST(Metrics, AMetricsPortThatClashesOrIsOffStartsNoListener) {
  struct Case {
    std::string metricsPort;
    std::string logged;  // empty: nothing about metrics
  };
  // One public port serves all cases, since the clash case needs its number in the table. Each
  // process has to be waited for before the next one binds the port again.
  const int port = testsupport::FreePort();
  const Case cases[] = {
      {"0", ""},
      {std::to_string(port), "ERROR metrics listener not started error=\"METRICS_PORT must differ from SERVER_PORT\""},
      {"70000", "ERROR metrics listener not started error=\"METRICS_PORT out of range\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metricsPort);
    // The 0 is only a placeholder; the next line puts in the case's own text.
    ServerProcess::Options o = PlainServer::Options(port, 0, {});
    o.env["METRICS_PORT"] = c.metricsPort;
    ServerProcess process(o);
    ASSERT_TRUE(process.WaitForPort(port)) << process.Stderr();
    EXPECT_EQ(Fetch(static_cast<std::uint16_t>(port), "GET", "/health")->status, 200);
    process.Signal(SIGTERM);
    EXPECT_EQ(process.Wait(30s), 0);
    // Read after the process has ended, so that a line logged late, even during shutdown, is part
    // of the check.
    const std::string err = process.Stderr();
    EXPECT_EQ(err.find("Metrics available"), std::string::npos) << err;
    if (c.logged.empty()) {
      // The search is case-sensitive and would miss "Metrics available", which is why that line
      // has its own check above.
      EXPECT_EQ(err.find("metrics"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
  }
}

TEST(Metrics, IdleConnectionsAreClosedWithinSecondsSoThatScrapesGetThrough) {
  PlainServer server;
  ASSERT_TRUE(server.process.WaitForPort(server.metricsPort)) << server.process.Stderr();
  // More than the listener's 64 slots, opened and left silent.
  std::vector<std::unique_ptr<testsupport::HttpClient>> idle;
  // The vector keeps all 70 clients open at once, 6 more than there are slots. Closing them inside
  // the loop would free the slots again.
  for (int i = 0; i < 70; ++i) {
    idle.push_back(std::make_unique<testsupport::HttpClient>(static_cast<std::uint16_t>(server.metricsPort)));
    ASSERT_TRUE(idle.back()->Connected());
  }
  // Well above the listener's idle limit and well below the 30 s of an ordinary listener.
  const auto until = std::chrono::steady_clock::now() + 15s;
  // All waits share one deadline, so the loop is bounded by about 15 s in total and not by 15 s
  // for each of 70 connections.
  for (auto& c : idle) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Once the deadline has passed, the time left is zero or negative. Raising it to 1 ms still
    // lets a connection that is already closed be seen as closed.
    EXPECT_TRUE(c->WaitClosed(std::max(left, std::chrono::milliseconds(1))));
  }
  EXPECT_EQ(Scrape(server.metricsPort).status, 200);
}

TEST(RequestID, AnAcceptableIdIsEchoedAndAnythingElseReplacedOnEveryReply) {
  PlainServer server;
  // 64 characters is the longest id that is kept; the table below also offers 65, which must be
  // replaced.
  const std::string longest(64, 'a');
  struct Case {
    std::string offered;  // "-" sends none
    bool kept;
  };
  // The kept ids show the accepted characters: letters, digits, dash, dot and underscore. "-" and
  // "" differ: the first sends no header, the second a header with an empty value.
  const Case cases[] = {
      {"abc-123._XYZ", true}, {longest, true}, {"-", false},           {"", false},     {longest + "a", false},
      {"with space", false},  {"a/b", false},  {"caf\xc3\xa9", false}, {"a\"b", false}, {"a;b=c", false},
  };
  struct Probe {
    std::string method, target, body;
    int status;
  };
  // Each probe ends in a different kind of reply, so an id set only on the normal path would be
  // noticed. The last body is 4194305 bytes, one more than 4 MiB, and must be refused with 413.
  const Probe probes[] = {
      {"GET", "/health", "", 200},
      {"OPTIONS", "/anything", "", 200},
      {"POST", "/health", "", 405},
      {"POST", "/test/unauthorized", "", 401},
      {"POST", "/test/throw-error", "", 500},
      {"POST", "/test/size", std::string(4 * 1024 * 1024 + 1, 'x'), 413},
  };
  // Shared by all probes and cases: 6 probes with 8 replaced ids each must give 48 different
  // values.
  std::set<std::string> generated;
  for (const auto& p : probes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(p.method + " " + p.target + " with [" + c.offered + "]");
      HttpFields headers;
      if (c.offered != "-") headers.emplace_back("X-Request-ID", c.offered);
      const HttpResponse r = server.Request(p.method, p.target, headers, p.body);
      EXPECT_EQ(r.status, p.status);
      // Exactly one header: a reply to which both the normal path and the error path add an id
      // would fail here.
      EXPECT_EQ(r.Headers("X-Request-ID").size(), 1u);
      const std::string id = r.Header("X-Request-ID");
      if (c.kept) {
        EXPECT_EQ(id, c.offered);
      } else {
        EXPECT_TRUE(std::regex_match(id, kGeneratedID)) << id;
        EXPECT_TRUE(generated.insert(id).second) << "made twice: " << id;
      }
    }
  }
  // Refusals before the chain: a head too large, and a malformed one.
  testsupport::HttpClient big(static_cast<std::uint16_t>(server.port));
  // Sent as raw bytes on a connection of its own. The filler field of 20000 bytes makes the head
  // too large, and it comes after the id, so the server may or may not have read the id when it
  // refuses; the check below accepts either outcome.
  big.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Request-ID: big-1\r\nX-Fill: " + std::string(20000, 'f') + "\r\n\r\n");
  const auto tooLarge = big.ReadResponse();
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 431);
  EXPECT_TRUE(tooLarge->Header("X-Request-ID") == "big-1" ||
              std::regex_match(tooLarge->Header("X-Request-ID"), kGeneratedID))
      << tooLarge->Header("X-Request-ID");
  testsupport::HttpClient bad(static_cast<std::uint16_t>(server.port));
  bad.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Request-ID: bad-1\r\nContent-Length: nope\r\n\r\n");
  const auto malformed = bad.ReadResponse();
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  // Only the presence of an id is required, be it the one offered or a generated one.
  EXPECT_FALSE(malformed->Header("X-Request-ID").empty());
}

TEST(RequestID, AFailedRequestsErrorEntryNamesItsIdAndTheRequestLogKeepsItsFormat) {
  PlainServer server;
  EXPECT_EQ(server.Request("POST", "/test/throw-text", {{"X-Request-ID", "trace-me-42"}}).status, 500);
  EXPECT_EQ(server.Request("GET", "/health", {{"X-Request-ID", "not-in-the-log-line"}}).status, 200);
  server.process.Signal(SIGTERM);
  // The logs are read only after the process has ended, so they are complete. This matters most
  // for the last check, that an id is absent.
  ASSERT_EQ(server.process.Wait(30s), 0);
  const std::string err = server.process.Stderr();
  // The newline after the id makes request_id the last field of the entry and rules out a longer
  // id that merely begins the same.
  EXPECT_NE(err.find(" ERROR request failed method=POST path=/test/throw-text error=\"plain text failure\" "
                     "request_id=trace-me-42\n"),
            std::string::npos)
      << err;
  const std::string out = server.process.Stdout();
  const std::regex line(
      R"(\d\d:\d\d:\d\d \| 200 \| +[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET     \| /health +\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_EQ(out.find("not-in-the-log-line"), std::string::npos) << out;
}

class ObservabilityWithDatabase : public testsupport::AuthStackSuite {};

TEST_F(ObservabilityWithDatabase, PoolStatementsSignInsAndMailsAreCountedAndLoggedWithTheRequestId) {
  std::string failure;
  const int port = testsupport::FreePort();
  const int metricsPort = testsupport::FreePort();
  // A database of its own, whose outbox no other server sends from.
  std::string skip;
  // Declared before the server, so it is destroyed after it, and the database object outlives the
  // process that uses it.
  auto own = testsupport::TestDatabase::Create(&skip, &failure);
  ASSERT_TRUE(own) << skip << failure;
  // Nothing listens on port 1: every mail fails, and is given up at once, without retries.
  auto server = Stack().StartServer(port, "development", &failure,
                                    {{"METRICS_PORT", std::to_string(metricsPort)},
                                     {"EMAIL_SMTP_PORT", "1"},
                                     {"EMAIL_RETRY_FOR", "0s"},
                                     {"DB_NAME", own->Name()}});
  ASSERT_TRUE(server) << failure;
  ASSERT_TRUE(server->WaitForPort(metricsPort)) << server->Stderr();
  // Posts JSON under a chosen request id, so that log entries can later be traced back to the one
  // request that caused them.
  const auto post = [port](std::string_view target, std::string_view json, std::string_view id) {
    auto r = Fetch(static_cast<std::uint16_t>(port), "POST", target,
                   {{"Content-Type", "application/json"}, {"X-Request-ID", std::string(id)}}, json);
    return r ? *r : HttpResponse{};
  };
  const std::string email = testsupport::UniqueEmail("metrics");
  // Must come before the registration: the address is still unknown, so the look-up finds no
  // customer, which the log check at the end relies on.
  EXPECT_EQ(
      post("/api/v1/public/auth/login", R"({"email":")" + email + R"(","password":"Wrong-pass1!"})", "login-1").status,
      401);
  const HttpResponse registered = post("/api/v1/public/auth/register",
                                       R"({"first_name":"Ann","last_name":"Lee","email":")" + email +
                                           R"(","password":"Str0ng-Passw0rd!","confirm_password":"Str0ng-Passw0rd!"})",
                                       "register-1");
  EXPECT_LT(registered.status, 300) << registered.body;
  // The outbox's sender tries the mail after the reply.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls the log, since the reply says nothing about the mail. After 10 s the loop gives up and
  // the checks below report the missing entry instead of the test hanging.
  while (server->Stderr().find("email not sent") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }

  const std::string page = Scrape(metricsPort).body;
  EXPECT_EQ(Sample(page, R"(kelvra_auth_events_total{event="sign_in_failed"})"), 1) << page;
  // Exactly 1 because the retry time of 0s allows a single attempt and no other server shares this
  // outbox.
  EXPECT_EQ(Sample(page, R"(kelvra_mails_failed_total{message="verification"})"), 1) << page;
  EXPECT_GE(Sample(page, "kelvra_db_pool_open_connections"), 1) << page;
  EXPECT_GE(Sample(page, "kelvra_db_pool_idle_connections"), 0);
  EXPECT_EQ(Sample(page, "kelvra_db_pool_waiting_callers"), 0);
  EXPECT_GE(Sample(page, "kelvra_db_statement_duration_seconds_count"), 3) << page;
  // The pool's first connection and the io threads' own; none closed by a limit or a failure yet.
  EXPECT_GE(Sample(page, "kelvra_db_connections_opened_total"), 2) << page;
  // 0 and not -1: the series must be on the page before any connection has broken.
  EXPECT_EQ(Sample(page, R"(kelvra_db_connections_closed_total{reason="broken"})"), 0) << page;
  EXPECT_GE(Sample(page, R"(http_requests_total{method="POST",route="/api/v1/public/auth/login",code="401"})"), 1);
  // Looks for the values this test has put into the server or its requests, the customer's address
  // included, anywhere on the page and not only in labels.
  for (const auto& secret : {std::string(testsupport::AuthStack::kJWTSecret), std::string("Wrong-pass1"),
                             std::string(testsupport::AuthStack::kSMTPPassword), email}) {
    EXPECT_EQ(page.find(secret), std::string::npos) << secret;
  }
  if (const auto problems = PromtoolProblems(page)) {
    EXPECT_EQ(*problems, "") << page;
  }

  // The mail's error entry names the request; so does the statement that found no customer.
  const std::regex mailEntry(R"(ERROR email not sent message=verification [^\n]* request_id=register-1\n)");
  // The pattern cannot cross a newline, so the id has to stand in the same entry as the failed
  // mail. register-1 was the id of a request answered earlier, so it must have been kept with the
  // queued mail.
  EXPECT_TRUE(std::regex_search(server->Stderr(), mailEntry)) << server->Stderr();
  EXPECT_NE(server->Stdout().find("[request_id:login-1] record not found"), std::string::npos) << server->Stdout();
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPromtool);
}

}  // namespace
