// The server process end to end: start-up lines, the fixed middleware chain, the web layer's own
// error replies, the request log, signals and graceful shutdown. Runs the real start-up code in a
// test build that adds a few POST routes (tests/fixtures/lifecycle_server.cpp).

#include "support/http_client.h"
#include "support/paths.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// A started fixture server on 127.0.0.1 with no database (the port refuses at once).
struct RunningServer {
  int port = testsupport::FreePort();
  ServerProcess process;

  explicit RunningServer(std::map<std::string, std::string> extraEnv = {})
      : process(Options(port, std::move(extraEnv))) {
    EXPECT_TRUE(process.WaitForPort(port)) << process.Stderr();
  }

  static ServerProcess::Options Options(int port, std::map<std::string, std::string> extraEnv) {
    ServerProcess::Options o;
    o.binary = testsupport::FixtureBinary("lifecycle_server");
    o.env = {{"SERVER_HOST", "127.0.0.1"}, {"SERVER_PORT", std::to_string(port)}, {"DB_HOST", "127.0.0.1"},
             {"DB_PORT", "1"}, {"TERM", "dumb"}};
    o.env.merge(extraEnv);
    return o;
  }

  std::optional<HttpResponse> Request(std::string_view method, std::string_view target,
                                      const testsupport::HttpFields& headers = {}, std::string_view body = {}) {
    return Fetch(static_cast<std::uint16_t>(port), method, target, headers, body);
  }

  // Stops the server with SIGTERM and returns its exit status.
  std::optional<int> Stop() {
    process.Signal(SIGTERM);
    return process.Wait(30s);
  }
};

void ExpectCors(const HttpResponse& r) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST(ServerLifecycle, StartsOnTheConfiguredAddressAndExitsCleanlyOnSigterm) {
  RunningServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  ASSERT_EQ(server.Stop(), 0);
  const std::string err = server.process.Stderr();
  const std::regex lines(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Starting server on " + address + "\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Swagger UI available at http://" + address + "/swagger/index.html\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d OpenAPI JSON available at http://" + address + "/openapi.json\n");
  EXPECT_TRUE(std::regex_search(err, lines)) << err;
  EXPECT_NE(err.find("Shutting down server...\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Server exited cleanly\n"), std::string::npos) << err;
  // Only the loopback address was bound.
  EXPECT_EQ(err.find("Server stopped:"), std::string::npos) << err;
}

TEST(ServerLifecycle, ChainRepliesCarryCorsAndWebLayerErrorsHaveTheirStatus) {
  RunningServer server;
  struct Case {
    std::string method, target, body;
    int status;
    std::string replyBody;  // exact, or empty to skip
  };
  const Case cases[] = {
      // OPTIONS is answered before routing and authentication, for any path.
      {"OPTIONS", "/no/such/path", "", 200, "OK"},
      {"OPTIONS", "/api/v1/restricted/repo/get-repos", "", 200, "OK"},
      {"GET", "/health", "", 200, R"({"status":"ok","app":"Velmora","version":"1.0.0"})"},
      // The back office answers every GET path, so any other method on any path is 405.
      {"POST", "/health", "", 405, R"({"error":"Method Not Allowed"})"},
      {"PUT", "/no/such/path", "", 405, R"({"error":"Method Not Allowed"})"},
      // The restricted group is guarded on every path, routes or not.
      {"GET", "/api/v1/restricted/repo/get-repos", "", 401, ""},
      {"GET", "/api/v1/restricted/no-such-report", "", 401, ""},
      {"POST", "/test/throw-text", "", 500, R"({"error":"plain text failure"})"},
      {"POST", "/test/throw-error", "", 500, R"({"error":"error value failure"})"},
      {"POST", "/test/unauthorized", "", 401, R"({"error":"Unauthorized"})"},
      {"POST", "/test/size", std::string(4 * 1024 * 1024, 'x'), 200, "4194304"},
  };
  for (const auto& c : cases) {
    auto r = server.Request(c.method, c.target, {}, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    if (!c.replyBody.empty()) {
      EXPECT_EQ(r->body, c.replyBody) << c.method << " " << c.target;
    }
    ExpectCors(*r);
  }
  auto r = server.Request("POST", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Allow"), "GET, HEAD");
  // The server is still healthy after the failures above.
  EXPECT_EQ(server.Request("GET", "/health")->status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerLifecycle, BodyOverFourMebibytesIsRefusedWith413) {
  RunningServer server;
  auto r = server.Request("POST", "/test/size", {}, std::string(4 * 1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"({"error":"Request Entity Too Large"})");
  EXPECT_EQ(server.Request("GET", "/health")->status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerLifecycle, RequestLogLineShowsFinalStatusAndErrorButNothingForAThrowingHandler) {
  RunningServer server;
  server.Request("GET", "/health?x=1");
  server.Request("POST", "/test/unauthorized");
  server.Request("POST", "/test/throw-text");
  ASSERT_EQ(server.Stop(), 0);
  const std::string out = server.process.Stdout();
  const std::regex ok(R"(\d\d:\d\d:\d\d \| 200 \| +[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET     \| /health +\n)");
  const std::regex refused(
      R"(\d\d:\d\d:\d\d \| 401 \| +[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| POST    \| /test/unauthorized +  \| Unauthorized\n)");
  EXPECT_TRUE(std::regex_search(out, ok)) << out;
  EXPECT_TRUE(std::regex_search(out, refused)) << out;
  EXPECT_EQ(out.find("/test/throw-text"), std::string::npos) << out;
  EXPECT_EQ(out.find("\033["), std::string::npos) << "no colours when not on a terminal";
  // The latency column is 13 characters wide, counted in code points ("µs" is one unit sign).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, ok));
  const std::string line = m.str(0);
  const std::size_t from = line.find(" | ", line.find(" | ") + 3) + 3;
  const std::string latency = line.substr(from, line.find(" | ", from) - from);
  std::size_t points = 0;
  for (unsigned char ch : latency) points += (ch & 0xC0) != 0x80;
  EXPECT_EQ(points, 13u) << "[" << latency << "]";
}

TEST(ServerLifecycle, SigtermLetsARunningRequestFinish) {
  RunningServer server;
  auto slow = std::async(std::launch::async, [&] { return server.Request("POST", "/test/sleep?ms=3000"); });
  std::this_thread::sleep_for(500ms);
  server.process.Signal(SIGTERM);
  auto reply = slow.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "slept");
  EXPECT_EQ(server.process.Wait(30s), 0);
  EXPECT_NE(server.process.Stderr().find("Server exited cleanly"), std::string::npos);
}

TEST(ServerLifecycle, ARequestPastTheShutdownLimitMakesTheProcessExitWithOne) {
  RunningServer server;
  auto slow = std::async(std::launch::async, [&] { return server.Request("POST", "/test/sleep?ms=12500"); });
  std::this_thread::sleep_for(500ms);
  server.process.Signal(SIGTERM);
  // A second signal neither interrupts the shutdown nor ends the process.
  std::this_thread::sleep_for(500ms);
  server.process.Signal(SIGINT);
  EXPECT_EQ(server.process.Wait(40s), 1);
  const std::string err = server.process.Stderr();
  EXPECT_NE(err.find("Shutdown error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Server exited cleanly"), std::string::npos) << err;
  slow.wait();
}

TEST(ServerLifecycle, ListenFailureIsLoggedAndTheProcessWaitsForASignal) {
  // Hold the port so the server cannot bind it.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  ServerProcess process(RunningServer::Options(port, {}));
  ASSERT_TRUE(process.WaitForStderr("Server stopped: ")) << process.Stderr();
  std::this_thread::sleep_for(300ms);
  process.Signal(SIGINT);
  EXPECT_EQ(process.Wait(30s), 0);
  EXPECT_NE(process.Stderr().find("Server exited cleanly"), std::string::npos) << process.Stderr();
  close(holder);
}

TEST(ServerLifecycle, MalformedRequestsDoNotHarmTheServer) {
  RunningServer server;
  const std::string garbage[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
      std::string("\0\0\0\0", 4),
  };
  for (const auto& bytes : garbage) {
    testsupport::HttpClient client(static_cast<std::uint16_t>(server.port), 5s);
    ASSERT_TRUE(client.Connected());
    client.Send(bytes);
    auto reply = client.ReadResponse();
    if (reply) {
      EXPECT_GE(reply->status, 400);
    }
    EXPECT_TRUE(client.WaitClosed(5s));
  }
  EXPECT_EQ(server.Request("GET", "/health")->status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
