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
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::HttpResponse;
using testsupport::ServerProcess;

// A started fixture server on 127.0.0.1 with no database (the port refuses at once).
struct RunningServer {
  int port = 0;
  std::unique_ptr<ServerProcess> started;
  ServerProcess& process;

  explicit RunningServer(const std::map<std::string, std::string>& extraEnv = {})
      : started(Start(&port, extraEnv)), process(*started) {}

  // Another test may take a free port between the check and the server's bind: then another one.
  // A server that lost the port logs it and exits, so its log tells.
  static std::unique_ptr<ServerProcess> Start(int* port, const std::map<std::string, std::string>& extraEnv) {
    for (int attempt = 1;; ++attempt) {
      *port = testsupport::FreePort();
      auto server = std::make_unique<ServerProcess>(Options(*port, extraEnv));
      bool up = false, lost = false;
      for (const auto until = std::chrono::steady_clock::now() + 30s;
           !up && !lost && std::chrono::steady_clock::now() < until;) {
        up = server->WaitForPort(*port, 200ms);
        lost = !up && server->Stderr().find("Address already in use") != std::string::npos;
      }
      if (lost && attempt < 3) continue;
      EXPECT_TRUE(up) << server->Stderr();
      return server;
    }
  }

  static ServerProcess::Options Options(int port, std::map<std::string, std::string> extraEnv) {
    ServerProcess::Options o;
    o.binary = testsupport::FixtureBinary("lifecycle_server");
    o.env = {{"SERVER_HOST", "127.0.0.1"},
             {"SERVER_PORT", std::to_string(port)},
             {"DB_HOST", "127.0.0.1"},
             {"DB_PORT", "1"},
             {"TERM", "dumb"}};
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

// Tests run side by side and may be given the same free port. A server that lost it must not
// pass for started because another process listens there: its requests would go to that one.
TEST(ServerLifecycle, AServerThatCannotBindIsNotTakenForOneThatListens) {
  const int port = testsupport::FreePort();
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not handed to the server
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 8), 0);

  ServerProcess server(RunningServer::Options(port, {}));
  ASSERT_TRUE(server.WaitForStderr("Address already in use")) << server.Stderr();
  EXPECT_FALSE(server.WaitForPort(port, 500ms));
  close(holder);
}

TEST(ServerLifecycle, StartsOnTheConfiguredAddressAndExitsCleanlyOnSigterm) {
  RunningServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port);
  ASSERT_EQ(server.Stop(), 0);
  const std::string err = server.process.Stderr();
  const std::regex lines("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Starting server on " + address +
                         "\n"
                         "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Swagger UI available at http://" +
                         address +
                         "/swagger/index.html\n"
                         "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d OpenAPI JSON available at http://" +
                         address + "/openapi.json\n");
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
  const std::regex ok(
      R"(\d\d:\d\d:\d\d \| 200 \| +[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET     \| /health +\n)");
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

// Lines of requests that run at once on several io threads are written in batches: each must
// still come out whole, and while the server runs, not only when it stops.
TEST(ServerLifecycle, RequestLogLinesComeOutWholeWhileTheServerRuns) {
  RunningServer server;
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        if (auto r = server.Request("GET", "/health"); r && r->status == 200) ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  ASSERT_EQ(answered.load(), kClients * kEach);

  const std::regex line(
      R"(\d\d:\d\d:\d\d \| 200 \| +[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET     \| /health +\n)");
  auto lines = [&] {
    const std::string out = server.process.Stdout();
    return std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (lines() < kClients * kEach && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines(), kClients * kEach) << server.process.Stdout();
  ASSERT_EQ(server.Stop(), 0);
  const std::string out = server.process.Stdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kClients * kEach) << out;
}

TEST(ServerLifecycle, SigtermLetsARunningRequestFinish) {
  RunningServer server;
  auto slow = std::async(std::launch::async, [&] { return server.Request("POST", "/test/sleep?ms=3000"); });
  ASSERT_TRUE(server.process.WaitForStderr("test route: sleeping")) << server.process.Stderr();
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
  ASSERT_TRUE(server.process.WaitForStderr("test route: sleeping")) << server.process.Stderr();
  server.process.Signal(SIGTERM);
  // A second signal, sent once the shutdown has begun, neither interrupts it nor ends the process.
  ASSERT_TRUE(server.process.WaitForStderr("Shutting down server...")) << server.process.Stderr();
  server.process.Signal(SIGINT);
  EXPECT_EQ(server.process.Wait(40s), 1);
  const std::string err = server.process.Stderr();
  EXPECT_NE(err.find("Shutdown error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Server exited cleanly"), std::string::npos) << err;
  slow.wait();
}

TEST(ServerLifecycle, AServerThatCannotListenLogsWhyAndExitsWithOne) {
  // Hold a port so the server cannot bind it.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  struct Case {
    std::string host;
    int port;
    std::string logged;
  };
  const Case cases[] = {
      {"127.0.0.1", taken, "Address already in use"},
      // An address of no interface here (TEST-NET-1).
      {"192.0.2.1", testsupport::FreePort(), "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The production binary, as a supervisor runs it.
    ServerProcess::Options o = RunningServer::Options(c.port, {});
    o.env["SERVER_HOST"] = c.host;
    o.binary = testsupport::ServerBinary();
    ServerProcess process(o);
    // It ends by itself, without a signal.
    EXPECT_EQ(process.Wait(30s), 1) << process.Stderr();
    const std::string err = process.Stderr();
    EXPECT_NE(err.find("Failed to start server: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    EXPECT_EQ(err.find("Server exited cleanly"), std::string::npos) << err;
  }
  close(holder);
}

TEST(ServerLifecycle, MalformedRequestsDoNotHarmTheServer) {
  RunningServer server;
  struct Case {
    std::string bytes;
    int status;  // the reply before the server closes the connection
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {std::string("\0\0\0\0", 4), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    testsupport::HttpClient client(static_cast<std::uint16_t>(server.port), 5s);
    ASSERT_TRUE(client.Connected());
    client.Send(c.bytes);
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply) << "no reply before the close";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed(5s));
  }
  EXPECT_EQ(server.Request("GET", "/health")->status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

// ---- Hostile clients ---------------------------------------------------------------------------

using testsupport::HttpClient;

std::string Chunked(std::string_view headFields, std::string_view chunks) {
  return "POST /test/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + std::string(headFields) + "\r\n" +
         std::string(chunks);
}

std::string ManyTrailerFields(int count) {
  std::string out = "0\r\n";
  for (int i = 0; i < count; ++i) out += "X-T" + std::to_string(i) + ": " + std::string(20, 't') + "\r\n";
  return out + "\r\n";
}

// A request that a proxy in front might frame differently, followed by a second request that
// would be answered only if the first one's body were read by its Content-Length.
std::string Smuggling(std::string_view framing) {
  return "POST /test/size HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n" +
         "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(ServerLifecycle, HostileRequestsGetOneRefusalThenAClose) {
  RunningServer server;
  // A keep-alive connection that must keep working whatever the others do.
  HttpClient bystander(static_cast<std::uint16_t>(server.port));
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // the one reply expected before the close
    std::string error;  // its {"error": ...} text, for refusals
  };
  const std::string bad = "Bad Request";
  const Case cases[] = {
      // A trailer field too long for the parser's field store used to end the process.
      {"oversized trailer", Chunked("", "0\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n"), 431,
       "Request Header Fields Too Large"},
      {"trailer past the head limit in small fields", Chunked("", ManyTrailerFields(600)), 431,
       "Request Header Fields Too Large"},
      {"small trailer", Chunked("Connection: close\r\n", "3\r\nabc\r\n0\r\nX-Check: 1\r\n\r\n"), 200, ""},
      {"chunk extensions past their allowance",
       Chunked("", "1;" + std::string(3000, 'e') + "\r\na\r\n1;" + std::string(3000, 'e') + "\r\nb\r\n0\r\n\r\n"), 400,
       bad},
      {"chunk extensions within it", Chunked("Connection: close\r\n", "1;a=b\r\na\r\n0;c\r\n\r\n"), 200, ""},
      {"unknown coding with a length", Smuggling("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n"), 400, bad},
      {"gzip with a length", Smuggling("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), 400, bad},
      {"identity with a length", Smuggling("Transfer-Encoding: identity\r\nContent-Length: 5\r\n"), 400, bad},
      {"length then chunked", Smuggling("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400, bad},
      {"chunked twice", Smuggling("Transfer-Encoding: chunked, chunked\r\n"), 400, bad},
      {"chunked in two fields", Smuggling("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400, bad},
      {"chunked not last", Smuggling("Transfer-Encoding: chunked, identity\r\n"), 400, bad},
      {"empty coding", Smuggling("Transfer-Encoding: , chunked\r\n"), 400, bad},
      {"chunked with a parameter", Smuggling("Transfer-Encoding: chunked;x=1\r\n"), 400, bad},
      {"gzip alone", Smuggling("Transfer-Encoding: gzip\r\n"), 400, bad},
      {"gzip then chunked", Smuggling("Transfer-Encoding: gzip, chunked\r\n"), 501, "Not Implemented"},
      {"gzip then chunked in two fields", Smuggling("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501,
       "Not Implemented"},
      {"HTTP/1.0 with a coding", "POST /test/size HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, bad},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400, bad},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, bad},
      {"Host with a path", "GET /health HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, bad},
      {"Host with a bad port", "GET /health HTTP/1.1\r\nHost: a:x\r\n\r\n", 400, bad},
      {"Host with an open bracket", "GET /health HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, bad},
      {"Host with user info", "GET /health HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, bad},
      {"IPv6 Host", "GET /health HTTP/1.1\r\nHost: [::1]:3000\r\nConnection: close\r\n\r\n", 200, ""},
      {"empty Host", "GET /health HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200, ""},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(static_cast<std::uint16_t>(server.port));
    (void)client.Send(c.bytes);  // the server may stop reading once it has refused
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(reply->body, R"({"error":")" + c.error + R"("})");
      EXPECT_EQ(reply->Header("Connection"), "close");
    }
    // Exactly one reply: nothing follows it but the close.
    EXPECT_TRUE(client.WaitClosed(10s));
    EXPECT_EQ(client.Pending(), "");

    ASSERT_TRUE(bystander.Send(testsupport::BuildRequest("GET", "/health")));
    auto health = bystander.ReadResponse();
    ASSERT_TRUE(health) << "the process or its other connections suffered";
    EXPECT_EQ(health->status, 200);
  }
  // Trailer fields never act as header fields: this connection stays open.
  HttpClient client(static_cast<std::uint16_t>(server.port));
  ASSERT_TRUE(client.Send(Chunked("", "1\r\nz\r\n0\r\nConnection: close\r\n\r\n")));
  auto reply = client.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "1");
  EXPECT_FALSE(reply->HasHeader("Connection"));
  ASSERT_TRUE(client.Send(testsupport::BuildRequest("GET", "/health")));
  EXPECT_TRUE(client.ReadResponse());
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerLifecycle, AChunkExtensionFloodTakesNoMemory) {
  RunningServer server;
  ASSERT_TRUE(server.Request("GET", "/health"));
  const long before = server.process.ResidentKiB().value_or(0);
  HttpClient client(static_cast<std::uint16_t>(server.port));
  ASSERT_TRUE(client.Send("POST /test/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
  // Up to 100 MiB of one chunk extension; the server may refuse and close long before.
  const std::string piece(1024 * 1024, 'e');
  int sent = 0;
  while (sent < 100 && client.Send(piece)) ++sent;
  // Measured while this connection is still open on our side.
  const auto during = server.process.ResidentKiB();
  ASSERT_TRUE(during);
  EXPECT_LT(*during - before, 32 * 1024) << "sent " << sent << " MiB; RSS " << before << " -> " << *during << " KiB";
  auto reply = client.ReadResponse();
  if (reply) {
    EXPECT_EQ(reply->status, 400);
  }
  client.Close();
  EXPECT_EQ(server.Request("GET", "/health")->status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ServerLifecycle, ConnectionsPastTheCapAreClosedAtOnce) {
  RunningServer server(std::map<std::string, std::string>{{"SERVER_MAX_CONNECTIONS", "4"}});
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<HttpClient>> open;
  // A connection that has just been closed (the start-up probe's) may hold its place a moment.
  for (int attempt = 0; open.size() < 4 && attempt < 100; ++attempt) {
    auto client = std::make_unique<HttpClient>(static_cast<std::uint16_t>(server.port));
    if (client->Send(testsupport::BuildRequest("GET", "/health")) && client->ReadResponse()) {
      open.push_back(std::move(client));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(open.size(), 4u);
  for (int i = 0; i < 6; ++i) {
    HttpClient extra(static_cast<std::uint16_t>(server.port));
    (void)extra.Send(testsupport::BuildRequest("GET", "/health"));
    EXPECT_FALSE(extra.ReadResponse()) << i;
    EXPECT_TRUE(extra.WaitClosed(5s)) << i;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(server.process.WaitForStderr("connection limit reached")) << server.process.Stderr();
  const std::size_t lines = Count(server.process.Stderr(), "ERROR web: connection limit reached");
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1) << server.process.Stderr();
  // The open connections are served as before, and a freed place is taken again.
  ASSERT_TRUE(open[0]->Send(testsupport::BuildRequest("GET", "/health")));
  EXPECT_TRUE(open[0]->ReadResponse());
  open.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    auto reply = server.Request("GET", "/health");
    served = reply && reply->status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  open.clear();
  EXPECT_EQ(server.Stop(), 0);
}

// A service manager's usual soft file limit of 1024 would cap the server far below its setting; the
// server raises the soft limit as far as the setting needs, never past the hard limit.
TEST(ServerLifecycle, TheSoftFileLimitIsRaisedForTheConfiguredConnections) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2400) GTEST_SKIP() << "hard file limit " << own.rlim_max << " is too low to show it";
  rlimit low = own;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // the server inherits it
  RunningServer server(std::map<std::string, std::string>{{"SERVER_MAX_CONNECTIONS", "2000"}});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit seen{};
  ASSERT_EQ(prlimit(server.process.Pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_GE(seen.rlim_cur, 2000u);
  EXPECT_LE(seen.rlim_cur, own.rlim_max);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ServerLifecycle, RunningOutOfDescriptorsNeitherSpinsNorStopsTheListener) {
  RunningServer server;
  ASSERT_TRUE(server.Request("GET", "/health"));
  const pid_t pid = server.process.Pid();
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  // The probe's connection closes on the server's side a moment after the reply; until it has, its
  // descriptor would be one to spare.
  auto next = server.process.LowestFreeDescriptor();
  for (int steady = 0, round = 0; steady < 3 && round < 100; ++round) {
    std::this_thread::sleep_for(50ms);
    const auto now = server.process.LowestFreeDescriptor();
    steady = now == next ? steady + 1 : 0;
    next = now;
  }
  ASSERT_TRUE(next);
  // Not one descriptor to spare. (UBSan's type checks open a pipe, and without one take every
  // object for one of the wrong type; they need none while nothing is accepted.)
  const rlimit tight{static_cast<rlim_t>(*next), original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  // The kernel completes these handshakes, but the server cannot accept them yet.
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<HttpClient>(static_cast<std::uint16_t>(server.port), 30s));
    ASSERT_TRUE(clients.back()->Send(testsupport::BuildRequest("GET", "/health")));
  }
  ASSERT_TRUE(server.process.WaitForStderr("accept failed")) << server.process.Stderr();
  const double cpuBefore = server.process.CpuSeconds().value_or(0);
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double cpu = server.process.CpuSeconds().value_or(0) - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  // A loop retrying accept at once would keep a core busy all that time.
  EXPECT_LT(cpu, 0.4 * wall) << "cpu " << cpu << " s in " << wall << " s";
  EXPECT_NE(server.process.Stderr().find("Too many open files"), std::string::npos) << server.process.Stderr();
  // With descriptors to spare again, every waiting client is served.
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto reply = clients[i]->ReadResponse();
    ASSERT_TRUE(reply) << i << "\n" << server.process.Stderr();
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(server.Stop(), 0);
}

// SIGTERM while keep-alive clients keep the server busy: every run must exit at once and
// cleanly. A fault that shows in one run of 25 slips through 100 runs with a chance under 2%.
TEST(ServerLifecycle, SigtermUnderLoadExitsCleanlyEveryTime) {
  constexpr int kRuns = 100;
  constexpr int kParallel = 4;
  constexpr int kClients = 16;
  const auto oneRun = []() -> std::string {
    RunningServer server;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&server, &answered] {
        HttpClient client(static_cast<std::uint16_t>(server.port), 30s);
        bool first = true;
        while (client.Send(testsupport::BuildRequest("GET", "/health")) && client.ReadResponse()) {
          if (std::exchange(first, false)) ++answered;
        }
      });
    }
    // Bounded, so that a server that never served (its port taken, say) fails this run instead of
    // hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (answered.load() < kClients && server.process.ResidentKiB() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(5ms);
    }
    const auto status = server.Stop();
    for (auto& client : clients) client.join();
    const std::string err = server.process.Stderr();
    if (status == 0 && err.find("Server exited cleanly") != std::string::npos) return "";
    return "exit " + (status ? std::to_string(*status) : std::string("by signal")) + ":\n" + err;
  };
  std::vector<std::future<std::vector<std::string>>> lanes;
  for (int lane = 0; lane < kParallel; ++lane) {
    lanes.push_back(std::async(std::launch::async, [&oneRun] {
      std::vector<std::string> failures;
      for (int run = 0; run < kRuns / kParallel; ++run) {
        if (auto failure = oneRun(); !failure.empty()) failures.push_back(std::move(failure));
      }
      return failures;
    }));
  }
  std::vector<std::string> failures;
  for (auto& lane : lanes) {
    for (auto& failure : lane.get()) failures.push_back(std::move(failure));
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " runs failed; the first:\n"
                                << (failures.empty() ? "" : failures.front());
}

}  // namespace
