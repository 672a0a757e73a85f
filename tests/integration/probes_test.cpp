// The liveness and readiness probes of the real server over loopback: ready on a working database
// with the translations loaded; the failed checks named (and nothing else said) when the database
// is unreachable or the translations could not be loaded; and neither probe looks up a language.

#include "support/auth_server.h"
#include "support/paths.h"
#include "support/server_process.h"
#include "support/stall_proxy.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::ExtraServer;
using testsupport::HttpResponse;

constexpr std::string_view kOk = R"({"status":"ok"})";

// Polls the process's standard output until it holds `text` after `from` (30 s at most).
bool WaitForStdout(const testsupport::ServerProcess& server, std::size_t from, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = server.Stdout();
    if (out.size() > from && out.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class Probes : public testsupport::AuthStackSuite {};

TEST_F(Probes, AnswerOkOnAWorkingDatabaseWithTheTranslationsLoaded) {
  struct Case {
    std::string method, target;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/livez", std::string(kOk)},
      {"GET", "/livez?probe=1", std::string(kOk)},
      {"HEAD", "/livez", ""},
      {"GET", "/readyz", std::string(kOk)},
      {"HEAD", "/readyz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = Stack().Request(c.method, c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json")) << r.Header("Content-Type");
  }
  // Only GET and HEAD are probes.
  EXPECT_EQ(Stack().Request("POST", "/livez").status, 405);
  EXPECT_EQ(Stack().Request("POST", "/readyz").status, 405);
}

TEST_F(Probes, AnUnreachableDatabaseLeavesTheProcessAliveButNotReady) {
  // Nothing listens on port 1: the pool cannot open, so the translations cannot load either.
  ExtraServer server(Stack(), {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}});
  ASSERT_TRUE(server) << server.Failure();
  const HttpResponse live = server.Request("GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, kOk);
  for (int i = 0; i < 3; ++i) {  // repeated probes keep answering the same
    const HttpResponse ready = server.Request("GET", "/readyz");
    EXPECT_EQ(ready.status, 503);
    // The names of the checks only: no address, port, user or driver text.
    EXPECT_EQ(ready.body, R"({"status":"unavailable","failed":["database","translations"]})");
  }
  EXPECT_EQ(server.Request("GET", "/livez").status, 200);
}

TEST_F(Probes, TranslationsThatFailedToLoadAreNamedUntilAReloadSucceeds) {
  // A database without tables: SELECT 1 answers, reading the translations fails at start.
  std::string skip, failure;
  auto bare = testsupport::TestDatabase::Create(&skip, &failure, {.applySchema = false});
  ASSERT_TRUE(bare) << skip << failure;
  const int port = testsupport::FreePort();
  auto server = Stack().StartServer(port, "development", &failure, {{"DB_NAME", bare->Name()}});
  ASSERT_TRUE(server) << failure;
  const auto request = [port](std::string_view target) {
    auto reply = testsupport::Fetch(static_cast<std::uint16_t>(port), "GET", target);
    return reply ? *reply : HttpResponse{};
  };

  // Neither probe looks up a language: on this database the look-up fails, and every failed
  // statement writes a line with "[rows:" to standard output.
  const std::size_t before = server->Stdout().size();
  EXPECT_EQ(request("/livez").status, 200);
  const HttpResponse notReady = request("/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, R"({"status":"unavailable","failed":["translations"]})");
  ASSERT_TRUE(WaitForStdout(*server, before, "/readyz"));
  EXPECT_EQ(server->Stdout().find("[rows:", before), std::string::npos) << server->Stdout().substr(before);
  // Any other route does look one up.
  EXPECT_EQ(request("/health").status, 200);
  EXPECT_TRUE(WaitForStdout(*server, before, "[rows:")) << server->Stdout().substr(before);

  // Once the tables and translations exist, a reload makes the instance ready.
  ASSERT_TRUE(bare->ApplySqlFile(testsupport::SourceDir() + "/db/schema.sql").has_value());
  ASSERT_TRUE(bare->ApplySqlFile(testsupport::SourceDir() + "/db/seed/translations.sql").has_value());
  EXPECT_EQ(request("/api/v1/translations/reload").status, 200);
  const HttpResponse ready = request("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, kOk);
}

TEST_F(Probes, ADatabaseThatStopsAnsweringIsNamedWithoutHangingTheProbe) {
  const auto& db = Stack().DB().Server();
  if (db.host != "127.0.0.1" && db.host != "localhost") GTEST_SKIP() << "the test database is not on loopback";
  testsupport::StallProxy proxy(static_cast<int>(db.port));
  ExtraServer server(Stack(), {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(proxy.Port())}});
  ASSERT_TRUE(server) << server.Failure();
  EXPECT_EQ(server.Request("GET", "/readyz").body, kOk);

  // The pool's connections stay open but nothing comes back: the statement itself has no deadline,
  // so only the probe's own bound makes it answer (well inside the client's 10 s). A second probe
  // while the first statement still hangs is answered the same.
  proxy.Stall(true);
  for (int i = 0; i < 2; ++i) {
    const HttpResponse r = server.Request("GET", "/readyz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"status":"unavailable","failed":["database"]})");
  }
  EXPECT_EQ(server.Request("GET", "/livez").status, 200);

  // Once bytes flow again the instance is ready again.
  proxy.Stall(false);
  HttpResponse r;
  for (int i = 0; i < 20 && r.status != 200; ++i) r = server.Request("GET", "/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kOk);
}

}  // namespace
