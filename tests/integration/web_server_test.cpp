// The web layer's server over real loopback sockets: limits, bad input, connection handling,
// shutdown, static files, cookies and body binding.

#include "support/eventually.h"
#include "support/http_client.h"

#include <async/blocking.h>
#include <web/web.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::BuildRequest;
using testsupport::Fetch;
using testsupport::HttpClient;

// Drives a real App with a small HTTP client and checks both the replies and what happens to the
// connection afterwards. TestServer binds a free port and serves from its own thread, while the
// tests act as clients on theirs and use promises where the order between the two matters.
// BasicRoutes adds an X-Chain header in a middleware, so its absence shows that a request was
// refused before the chain ran. The StaticFiles fixture adds a folder tree with a secret outside
// the served root. The closing tests cover cookies and the binding of request bodies to JSON.
constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// The application's kind of error handler: the web layer's status or 500, and {"error": text}.
web::MaybeError JsonErrors(web::Ctx& c, const errors::Error& err) {
  // An error without an HTTP status of its own, such as one made from an exception, reports 0 and
  // becomes 500.
  c.Status(err.HttpStatus() != 0 ? err.HttpStatus() : 500);
  return c.JSON({{"error", err.Text()}});
}

// The worker count matters to BlockingWorkRunsOffTheIoThreads, which holds three of the four.
web::Options TestOptions() { return web::Options{.errorHandler = JsonErrors, .workerThreads = 4, .ioThreads = 2}; }

// An App serving on an ephemeral loopback port from a thread of its own.
class TestServer {
 public:
  explicit TestServer(const std::function<void(web::App&)>& setup, web::Options options = TestOptions())
      : app_(std::move(options)) {
    setup(app_);
    // Binding happens here and not in the thread, so a failure throws out of the constructor and
    // port_ is set before a test can read it.
    auto bound = app_.Bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().Text());
    port_ = *bound;
    thread_ = std::thread([this] { serveResult_ = app_.Serve(); });
  }
  ~TestServer() {
    // Without a shutdown Serve would not return and the join would wait forever. A test that
    // called Stop has already asked for it.
    if (!stopped_) (void)app_.Shutdown(5s);
    thread_.join();
  }

  web::MaybeError Stop(std::chrono::milliseconds timeout) {
    // Set even if the shutdown then times out, so the destructor does not ask a second time.
    stopped_ = true;
    return app_.Shutdown(timeout);
  }
  void Join() {
    thread_.join();
    // The destructor joins again, and joining a finished and already joined thread throws. An
    // empty thread gives it something to join.
    thread_ = std::thread([] {});
  }

  web::App& App() { return app_; }
  std::uint16_t Port() const { return port_; }

 private:
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  web::MaybeError serveResult_;
  bool stopped_ = false;
};

// Routes used by most tests; the global middleware marks replies that went through the chain
// (as the CORS middleware of the application does).
void BasicRoutes(web::App& app) {
  app.Use([](web::Ctx& c) -> async::Task<web::MaybeError> {
    // Set before Next, so the header is also on the reply when a later handler fails.
    c.SetHeader("X-Chain", "1");
    co_return co_await c.Next();
  });
  app.Get("/hello",
          [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString("hello " + std::string(c.IP())); });
  app.Get("/echo", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString(c.Query("i")); });
  app.Post("/size", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.SendString(std::to_string(c.Body().size()));
  });
  // With no co_return or co_await this is an ordinary function, so the exception leaves the call
  // itself, before a task exists.
  app.Get("/throw", [](web::Ctx&) -> async::Task<web::MaybeError> { throw std::runtime_error("handler exploded"); });
  app.Get("/slow", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    // atoi gives 0 for a missing or unreadable ms, which means no delay.
    const auto ms = std::chrono::milliseconds(std::atoi(c.Query("ms").c_str()));
    // The sleep takes place on a worker. Capturing ms by reference works because the suspended
    // coroutine keeps its locals.
    co_await async::Blocking([&ms] { std::this_thread::sleep_for(ms); });
    co_return c.SendString("slow " + c.Query("i"));
  });
}

nlohmann::json JsonBody(const testsupport::HttpResponse& response) {
  // Exceptions are switched off: a body that is not JSON gives a discarded value, which fails the
  // comparison instead of ending the test with a throw.
  return nlohmann::json::parse(response.body, nullptr, false);
}

TEST(WebServer, BodyLimitIsFourMebibytes) {
  TestServer server(BasicRoutes);
  // Exactly 4194304 bytes must still pass, so the limit is inclusive.
  const std::string exact(kFourMiB, 'a');
  auto response = Fetch(server.Port(), "POST", "/size", {}, exact);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, std::to_string(kFourMiB));

  // One byte more: refused before the chain runs (no chain header), through the error handler.
  HttpClient client(server.Port());
  ASSERT_TRUE(client.Send(BuildRequest("POST", "/size", {}, exact + "a")));
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(JsonBody(*response), nlohmann::json({{"error", "Request Entity Too Large"}}));
  EXPECT_EQ(response->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(response->HasHeader("X-Chain"));
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(5s));

  // The same for a chunked body that grows past the limit.
  HttpClient chunked(server.Port());
  std::string request = BuildRequest("POST", "/size", {{"Transfer-Encoding", "chunked"}});
  // A chunk's size is written in hex: 0x100000 is 1 MiB. Five of them make 5 MiB, and with no
  // Content-Length the server can notice only by counting as they arrive.
  for (int i = 0; i < 5; ++i) request += "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
  request += "0\r\n\r\n";
  (void)chunked.Send(request);  // the server may stop reading once the limit is passed
  response = chunked.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
}

TEST(WebServer, ExceptionInAHandlerIsA500ThroughTheErrorHandler) {
  TestServer server(BasicRoutes);
  auto response = Fetch(server.Port(), "GET", "/throw");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(JsonBody(*response), nlohmann::json({{"error", "handler exploded"}}));
  // Unlike the 413 above, this error arose inside the chain, so the middleware's header is
  // present.
  EXPECT_EQ(response->Header("X-Chain"), "1");
  // The server goes on.
  response = Fetch(server.Port(), "GET", "/hello");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(WebServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(BasicRoutes);
  HttpClient client(server.Port());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/echo?i=" + std::to_string(i))));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::to_string(i));
    // HTTP/1.1 keeps connections open by default, so the header appears only when the connection
    // is to close.
    EXPECT_FALSE(response->HasHeader("Connection"));
    EXPECT_FALSE(response->Header("Date").empty());
  }
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/hello")));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello 127.0.0.1");
  // HEAD of a GET route: the same headers, no body.
  ASSERT_TRUE(client.Send(BuildRequest("HEAD", "/hello")));
  response = client.ReadResponse(true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Length"), std::to_string(std::string("hello 127.0.0.1").size()));
  EXPECT_EQ(response->body, "");
  // Connection: close is honoured.
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/echo?i=last", {{"Connection", "close"}})));
  response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "last");
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(5s));
}

TEST(WebServer, PipelinedRepliesComeInRequestOrder) {
  TestServer server(BasicRoutes);
  HttpClient client(server.Port());
  // More requests than the read-ahead cap, the first one slow.
  std::string batch = BuildRequest("GET", "/slow?ms=300&i=0");
  // The echoes need no waiting and could be ready long before the 300 ms are over, so their
  // replies have to be held back behind the first.
  for (int i = 1; i < 20; ++i) batch += BuildRequest("GET", "/echo?i=" + std::to_string(i));
  ASSERT_TRUE(client.Send(batch));
  auto first = client.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "slow 0");
  for (int i = 1; i < 20; ++i) {
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body, std::to_string(i));
  }
}

TEST(WebServer, ExpectContinueGetsAnInterimReply) {
  TestServer server(BasicRoutes);
  HttpClient client(server.Port());
  // Only the headers go out. The client holds the body back until the interim reply arrives, so a
  // server that waited for the body first would stall.
  ASSERT_TRUE(client.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("abcde"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "5");
}

TEST(WebServer, MalformedRequestsAre400AndTheServerGoesOn) {
  TestServer server(BasicRoutes);
  // Broken request lines, headers, lengths and chunk sizes, with two conflicting statements of the
  // body's length among them. The last entry is given its length, 8, because a zero byte at its
  // start would otherwise end the string at once.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET hello HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\x00\x01\x02\xff\r\n\r\n", 8),
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    // Each case needs a new connection, since the server closes it after the 400.
    HttpClient client(server.Port());
    ASSERT_TRUE(client.Send(raw));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(JsonBody(*response), nlohmann::json({{"error", "Bad Request"}}));
    EXPECT_TRUE(client.WaitClosed(5s));
  }
  auto response = Fetch(server.Port(), "GET", "/hello");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(WebServer, OversizedHeadersAre431) {
  TestServer server(BasicRoutes);
  HttpClient client(server.Port());
  // The two sizes put the limit somewhere above 8 KiB and at no more than 64 KiB; the exact value
  // is not tested.
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/hello", {{"X-Big", std::string(64 * 1024, 'h')}})));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 431);
  EXPECT_EQ(JsonBody(*response), nlohmann::json({{"error", "Request Header Fields Too Large"}}));
  EXPECT_TRUE(client.WaitClosed(5s));
  // Headers well inside the limit are fine.
  response = Fetch(server.Port(), "GET", "/hello", {{"X-Big", std::string(8 * 1024, 'h')}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(WebServer, SilentAndSlowClientsAreDisconnected) {
  web::Options options = TestOptions();
  // Both timeouts are cut to 300 ms so that the closes come quickly. The waits of 10 seconds below
  // are only upper bounds for a busy machine.
  options.idleTimeout = 300ms;
  options.readTimeout = 300ms;
  TestServer server(BasicRoutes, options);

  HttpClient silent(server.Port());
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.WaitClosed(10s));

  HttpClient slow(server.Port());
  ASSERT_TRUE(slow.Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));  // and never the blank line
  EXPECT_TRUE(slow.WaitClosed(10s));

  // An idle keep-alive connection is closed after its last reply too.
  HttpClient idle(server.Port());
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/hello")));
  ASSERT_TRUE(idle.ReadResponse());
  EXPECT_TRUE(idle.WaitClosed(10s));

  // A handler may take longer than those timeouts: no deadline runs while it works.
  HttpClient patient(server.Port());
  // One second of work is more than three times either timeout, so a deadline left running would
  // cut this request off.
  ASSERT_TRUE(patient.Send(BuildRequest("GET", "/slow?ms=1000&i=p")));
  auto response = patient.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "slow p");
}

TEST(WebServer, BlockingWorkRunsOffTheIoThreads) {
  // One io thread: if it ran the blocking work, the first request would block the second forever.
  // Three of the four workers block, right after a quick request kept the pool busy: the request
  // that releases them still gets a worker.
  std::promise<void> secondRan;
  // Three requests wait on the same promise, which takes a shared future, as a plain one can be
  // waited for by a single owner.
  auto secondFuture = secondRan.get_future().share();
  std::atomic<int> workersHeld{0};
  web::Options options = TestOptions();
  options.ioThreads = 1;
  // Declared after the promise and the counter its handlers refer to, so it is destroyed, and its
  // thread joined, before they are.
  TestServer server(
      [&](web::App& app) {
        app.Get("/first", [secondFuture, &workersHeld](web::Ctx& c) -> async::Task<web::MaybeError> {
          const bool ok = co_await async::Blocking([&secondFuture, &workersHeld] {
            // Counted inside the blocking call, so a count of 3 means three workers are really
            // taken and not just that three requests have arrived.
            ++workersHeld;
            return secondFuture.wait_for(10s) == std::future_status::ready;
          });
          co_return c.SendString(ok ? "first after second" : "timed out");
        });
        app.Get("/quick", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString("quick"); });
        app.Get("/second", [&secondRan](web::Ctx& c) -> async::Task<web::MaybeError> {
          // A promise can be fulfilled only once, so the test may request /second a single time.
          secondRan.set_value();
          co_return c.SendString("second");
        });
      },
      options);
  std::vector<std::unique_ptr<HttpClient>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<HttpClient>(server.Port()));
    ASSERT_TRUE(blocked.back()->Send(BuildRequest("GET", "/first")));
  }
  // The three hold their workers before the quick request and the one that releases them.
  ASSERT_TRUE(testsupport::Eventually([&] { return workersHeld.load() == 3; }));
  ASSERT_TRUE(Fetch(server.Port(), "GET", "/quick"));
  auto second = Fetch(server.Port(), "GET", "/second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "second");
  for (auto& first : blocked) {
    auto response = first->ReadResponse();
    ASSERT_TRUE(response);
    // The text tells a release by /second from a wait that ran out after 10 seconds.
    EXPECT_EQ(response->body, "first after second");
  }
}

TEST(WebServer, ListenReportsAnAddressInUse) {
  TestServer server(BasicRoutes);
  web::App other;
  // Listen would block if it succeeded; here the port is held by the running server, so it has to
  // return the error.
  const auto err = other.Listen("127.0.0.1", server.Port());
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("already in use"), std::string::npos) << err->Text();
  web::App badHost;
  // Names under .invalid are reserved and never resolve, so this fails on any network.
  EXPECT_TRUE(badHost.Listen("no-such-host.invalid", 0));
}

// The server's process shuts down on a signal, which may come before its listener thread binds.
TEST(WebServer, AShutdownBeforeListenMakesListenReturn) {
  web::App app(TestOptions());
  // False means no error. The shutdown has nothing to stop, but the App must remember it: the
  // Listen that follows returns at once instead of serving.
  EXPECT_FALSE(app.Shutdown(5s));
  EXPECT_FALSE(app.Listen("127.0.0.1", 0));
}

TEST(WebServer, ShutdownWaitsForARunningRequest) {
  std::promise<void> started;
  auto startedFuture = started.get_future();
  TestServer server([&](web::App& app) {
    BasicRoutes(app);
    app.Get("/long", [&started](web::Ctx& c) -> async::Task<web::MaybeError> {
      // Fulfilled before the sleep begins, so the test calls Stop while this request is running
      // and not before it has arrived.
      started.set_value();
      co_await async::Blocking([] { std::this_thread::sleep_for(800ms); });
      co_return c.SendString("finished");
    });
  });
  HttpClient idle(server.Port());
  // Leaves an open connection with no request in progress. It must not hold the shutdown up, and
  // it is closed as well.
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/hello")));
  ASSERT_TRUE(idle.ReadResponse());

  HttpClient busy(server.Port());
  ASSERT_TRUE(busy.Send(BuildRequest("GET", "/long")));
  ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(server.Stop(10s));

  // Read only after Stop has returned: the reply was sent during the shutdown and is waiting in
  // the client's socket.
  auto response = busy.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "finished");
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(5s));
  EXPECT_TRUE(idle.WaitClosed(5s));
  HttpClient late(server.Port());
  // The connection may still be accepted by the system or be refused outright. Only a full
  // exchange ending in a reply would mean that the server still serves.
  EXPECT_FALSE(late.Connected() && late.Send(BuildRequest("GET", "/hello")) && late.ReadResponse());
}

TEST(WebServer, ShutdownFailsPastItsDeadline) {
  std::promise<void> started;
  auto startedFuture = started.get_future();
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> finished{false};
  TestServer server([&](web::App& app) {
    app.Get("/stuck", [&started, releaseFuture, &finished](web::Ctx& c) -> async::Task<web::MaybeError> {
      started.set_value();
      // The worker is held until the test lets it go, so the 300 ms given to Stop below must run
      // out with one request unfinished.
      co_await async::Blocking([&releaseFuture, &finished] {
        releaseFuture.wait_for(20s);
        finished = true;
      });
      co_return c.SendString("late");
    });
  });
  HttpClient busy(server.Port());
  ASSERT_TRUE(busy.Send(BuildRequest("GET", "/stuck")));
  ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);
  const auto err = server.Stop(300ms);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("1 request still running"), std::string::npos) << err->Text();
  // Joined before the release, so Serve has to return while the worker is still waiting.
  server.Join();  // Serve returns all the same
  // Released only now, and the loop below waits for the worker to write its flag, which is a local
  // of this test.
  release.set_value();
  while (!finished) std::this_thread::sleep_for(10ms);
}

// ---- Static files ----------------------------------------------------------------------------

class StaticFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char pattern[] = "/tmp/web-static-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "public";
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(root_ / "img");
    std::filesystem::create_directories(base_ / "assets");
    // Lies next to the served root, so seeing its text in a reply proves that a request got out.
    Write(base_ / "secret.txt", "TOP SECRET");
    Write(root_ / "index.html", "<h1>root</h1>");
    Write(root_ / "a.txt", "alpha");
    Write(root_ / "style.css", "body{}");
    Write(root_ / "app.js", "x()");
    Write(root_ / "img" / "x.png", "\x89PNG");
    Write(root_ / "sub" / "index.html", "<h1>sub</h1>");
    Write(root_ / "cached.txt", "old");
    Write(base_ / "assets" / "index.html", "<h1>assets</h1>");
    Write(base_ / "assets" / "a.txt", "not served here");
    // Three MiB plus 7 bytes does not divide into round blocks, so the last piece sent is a short
    // one. The single 'q' shows up if pieces are swapped or repeated.
    big_ = std::string(3 * 1024 * 1024 + 7, 'z');
    big_[12345] = 'q';
    Write(root_ / "big.bin", big_);
    // Two links lead out of the root, one to a file and one to a folder, and the third stays
    // inside it and must be served.
    std::filesystem::create_symlink(base_ / "secret.txt", root_ / "link-out");
    std::filesystem::create_symlink(base_, root_ / "dir-out");
    std::filesystem::create_symlink(root_ / "a.txt", root_ / "link-in");

    const std::string root = root_.string();
    const std::string assets = (base_ / "assets").string();
    server_ = std::make_unique<TestServer>([root, assets](web::App& app) {
      app.Use([](web::Ctx& c) -> async::Task<web::MaybeError> {
        c.SetHeader("X-Chain", "1");
        co_return co_await c.Next();
      });
      // Files below this path are not served, because an exact mount answers for the path itself
      // alone. Such requests go on to the wildcard route.
      app.Static("/swagger/assets", assets, web::StaticOptions{.exact = true});
      app.Get("/favicon.ico",
              [root](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendFile("img/none.ico", root); });
      app.Get("/file", [root](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendFile(root + "/a.txt"); });
      // The mount answers when it finds a file and otherwise passes the request to the second
      // handler, so "fallback" in a reply means that nothing was found.
      app.Get("/*", web::StaticHandler(root, web::StaticOptions{.cacheControl = "public, max-age=2592000"}),
              [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString("fallback"); });
    });
  }
  void TearDown() override {
    // The server goes first, so that no request is reading files while the folder is removed.
    server_.reset();
    std::filesystem::remove_all(base_);
  }
  static void Write(const std::filesystem::path& path, std::string_view content) {
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete when Write returns.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::optional<testsupport::HttpResponse> Get(std::string_view target, const testsupport::HttpFields& headers = {}) {
    return Fetch(server_->Port(), "GET", target, headers);
  }

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::string big_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(StaticFiles, TraversalNeverLeavesTheRoot) {
  // Dot segments written plainly, percent-encoded in both cases, encoded twice and as overlong
  // UTF-8, then backslashes, zero bytes, links and absolute paths.
  const std::string payloads[] = {
      "/../secret.txt",
      "/sub/../../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/%252e%252e%252fsecret.txt",
      "/%c0%ae%c0%ae%c0%afsecret.txt",
      "/..;/secret.txt",
      "/..\\secret.txt",
      "/..%5csecret.txt",
      "/sub%5c..%5c..%5csecret.txt",
      "/a.txt%00.png",
      "/%00",
      "/link-out",
      "/dir-out/secret.txt",
      "/dir-out/",
      "//etc/passwd",
      "/%2fetc%2fpasswd",
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    HttpClient client(server_->Port());
    // Written out by hand so that the target reaches the server byte for byte.
    ASSERT_TRUE(client.Send("GET " + payload + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body.find("TOP SECRET"), std::string::npos);
    // The usual first line of /etc/passwd starts with this, so it catches the absolute paths.
    EXPECT_EQ(response->body.find("root:"), std::string::npos);
    // Not found in the mount, so the request passed on to the next handler.
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "fallback");
    // The mount's header must not stay behind on a reply that another handler gives.
    EXPECT_FALSE(response->HasHeader("Cache-Control"));
  }
}

TEST_F(StaticFiles, ServesFilesIndexesAndContentTypes) {
  struct Case {
    std::string target;
    std::string body;
    std::string contentType;
  };
  // A folder gives its index with or without the closing slash, with no redirect, and %2e is
  // decoded to a dot first. The type follows the name requested: link-in has no extension, so it
  // is octet-stream although it leads to a.txt.
  const Case cases[] = {
      {"/", "<h1>root</h1>", "text/html; charset=utf-8"},
      {"/index.html", "<h1>root</h1>", "text/html; charset=utf-8"},
      {"/sub", "<h1>sub</h1>", "text/html; charset=utf-8"},
      {"/sub/", "<h1>sub</h1>", "text/html; charset=utf-8"},
      {"/a.txt", "alpha", "text/plain; charset=utf-8"},
      {"/a%2etxt", "alpha", "text/plain; charset=utf-8"},
      {"/./a.txt", "alpha", "text/plain; charset=utf-8"},
      {"/style.css", "body{}", "text/css; charset=utf-8"},
      {"/app.js", "x()", "text/javascript; charset=utf-8"},
      {"/img/x.png", "\x89PNG", "image/png"},
      {"/link-in", "alpha", "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto response = Get(tc.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, tc.body);
    EXPECT_EQ(response->Header("Content-Type"), tc.contentType);
    EXPECT_EQ(response->Header("Cache-Control"), "public, max-age=2592000");
    EXPECT_EQ(response->Header("X-Chain"), "1");
  }
  // Not found (including a directory without index and a case mismatch) passes on, reset.
  for (const std::string target : {"/missing.txt", "/img/", "/A.TXT", "/sub/nothing"}) {
    SCOPED_TRACE(target);
    auto response = Get(target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "fallback");
    EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(response->HasHeader("Cache-Control"));
  }
}

TEST_F(StaticFiles, NoRangesAndHeadHasNoBody) {
  // The range asks for two bytes. It is ignored, so the reply is a plain 200 with all five.
  auto response = Get("/a.txt", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "alpha");
  EXPECT_FALSE(response->HasHeader("Content-Range"));

  response = Fetch(server_->Port(), "HEAD", "/a.txt");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Length"), "5");
  EXPECT_EQ(response->body, "");

  // Other methods pass the mount by: nothing answers POST here.
  response = Fetch(server_->Port(), "POST", "/a.txt");
  ASSERT_TRUE(response);
  // The wildcard path matches but has no POST handler, hence 405 with the methods that do exist
  // and not 404.
  EXPECT_EQ(response->status, 405);
  EXPECT_EQ(response->Header("Allow"), "GET, HEAD");
}

TEST_F(StaticFiles, LargeFilesAreStreamedWhole) {
  auto response = Get("/big.bin");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), big_.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(response->body == big_);
}

TEST_F(StaticFiles, AClientThatLeavesMidFileEndsOnlyItsOwnConnection) {
  // Far more than the socket buffers hold, so the server is still sending when the reset comes.
  Write(root_ / "huge.bin", std::string(32 * 1024 * 1024, 'h'));
  for (int i = 0; i < 3; ++i) {
    testsupport::HttpClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(testsupport::BuildRequest("GET", "/huge.bin")));
    ASSERT_FALSE(client.WaitClosed(std::chrono::seconds(10)));  // the reply has begun
    client.Abandon();  // with bytes unread, the kernel resets the connection
  }
  // A new request must still be answered after three resets in the middle of a reply.
  auto response = Get("/a.txt");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "alpha");
}

TEST_F(StaticFiles, OpenFilesAreCachedForAWhile) {
  auto response = Get("/cached.txt");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "old");
  // This rewrites the same file in place, so a cached descriptor alone would show the new bytes.
  // The old reply means that the content is kept too, and the longer text would expose a mix of
  // both.
  Write(root_ / "cached.txt", "new!");
  response = Get("/cached.txt");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "old");  // within the cache lifetime
}

TEST_F(StaticFiles, ExactMountAnswersOnlyItsOwnPath) {
  // The route matches without regard to case, unlike file names, where /A.TXT finds nothing.
  for (const std::string target : {"/swagger/assets", "/swagger/assets/", "/SWAGGER/ASSETS"}) {
    SCOPED_TRACE(target);
    auto response = Get(target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "<h1>assets</h1>");
  }
  // The file exists in the assets folder, but the exact mount passes and the wildcard looks under
  // the other root, where it is missing.
  auto response = Get("/swagger/assets/a.txt");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fallback");
}

TEST_F(StaticFiles, SendFileAnswersTheFileOrANotFoundError) {
  auto response = Get("/file");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "alpha");
  EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
  response = Get("/favicon.ico");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(JsonBody(*response), nlohmann::json({{"error", "sendfile: file not found"}}));
}

// ---- Cookies and body binding ----------------------------------------------------------------

TEST(WebServer, CookiesCarryEveryAttribute) {
  TestServer server([](web::App& app) {
    app.Get("/cookies", [](web::Ctx& c) -> async::Task<web::MaybeError> {
      const auto expires = std::chrono::system_clock::time_point(std::chrono::seconds(1715000607));
      c.SetCookie(web::Cookie{.name = "access_token",
                              .value = "abc.def",
                              .path = "/",
                              .domain = "example.org",
                              .expires = expires,
                              .maxAge = 900,
                              .secure = true,
                              .httpOnly = true,
                              .sameSite = web::SameSite::kStrict});
      // With no maxAge there is no Max-Age attribute, and a cookie that names no sameSite gets
      // Lax.
      c.SetCookie(web::Cookie{.name = "is_authenticated", .value = "1", .path = "/", .expires = expires});
      // The semicolon and the line break are dropped and the rest is quoted for its space, so the
      // value can neither add an attribute nor start a header of its own. kUnset leaves SameSite
      // out.
      c.SetCookie(web::Cookie{.name = "odd", .value = "a b;c\r\nX: y", .sameSite = web::SameSite::kUnset});
      // The value "old" is not sent. An empty value and an expiry in 1970 make the browser delete
      // the cookie, and the path is kept because browsers match cookies by name, domain and path.
      c.ClearCookie(web::Cookie{.name = "refresh_token", .value = "old", .path = "/", .httpOnly = true});
      co_return c.SendString("ok");
    });
    app.Get("/read", [](web::Ctx& c) -> async::Task<web::MaybeError> {
      co_return c.SendString(c.Cookie("lang_id") + "|" + c.Cookie("missing"));
    });
  });
  auto response = Fetch(server.Port(), "GET", "/cookies");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Headers("Set-Cookie"),
            (std::vector<std::string>{
                "access_token=abc.def; Path=/; Domain=example.org; Expires=Mon, 06 May 2024 13:03:27 GMT; "
                "Max-Age=900; HttpOnly; Secure; SameSite=Strict",
                "is_authenticated=1; Path=/; Expires=Mon, 06 May 2024 13:03:27 GMT; SameSite=Lax",
                "odd=\"a bcX: y\"",
                "refresh_token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax",
            }));
  response = Fetch(server.Port(), "GET", "/read", {{"Cookie", "a=1; lang_id=3"}});
  ASSERT_TRUE(response);
  // An absent cookie reads as an empty string, so nothing follows the bar.
  EXPECT_EQ(response->body, "3|");
}

TEST(WebServer, BodyBindingByContentType) {
  TestServer server([](web::App& app) {
    app.Post("/bind", [](web::Ctx& c) -> async::Task<web::MaybeError> {
      auto bound = web::BindBody(c);
      // The error text is sent as the plain body, which lets the cases below compare it word for
      // word.
      if (!bound) co_return c.Status(400).SendString(bound.error().Text());
      co_return c.JSON(*bound);
    });
  });
  // The file part stands between two fields and is left out of the result, without disturbing the
  // field after it. The line break inside the password belongs to the value, while the one before
  // each boundary does not.
  const std::string multipart =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"email\"\r\n\r\n"
      "a@b.c\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "file content\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"password\"\r\n\r\n"
      "line1\r\nline2\r\n"
      "--XyZ--\r\n";
  struct Case {
    std::string name;
    std::string contentType;  // "-": no header
    std::string body;
    int status;
    std::string expected;  // JSON text for 200, error text for 400
  };
  const Case cases[] = {
      {"json", "application/json", R"({"email":"a@b.c","n":1})", 200, R"({"email":"a@b.c","n":1})"},
      {"json with charset", "Application/JSON; charset=utf-8", R"({"a":"é"})", 200, R"({"a":"é"})"},
      {"vendor json", "application/merge-patch+json", R"({"a":true})", 200, R"({"a":true})"},
      {"json null", "application/json", "null", 200, "{}"},
      {"json array", "application/json", "[1,2]", 400, "bind: JSON body is not an object"},
      {"json string", "application/json", "\"x\"", 400, "bind: JSON body is not an object"},
      {"malformed json", "application/json", R"({"email": )", 400, "bind: malformed JSON body"},
      {"empty json", "application/json", "", 400, "bind: malformed JSON body"},
      {"deep json", "application/json", std::string(2000, '[') + std::string(2000, ']'), 400,
       "bind: JSON body nested too deeply"},
      {"form", "application/x-www-form-urlencoded", "email=a%40b.c&name=J+Doe&name=Jane&flag", 200,
       R"({"email":"a@b.c","flag":"","name":"Jane"})"},
      {"multipart", "multipart/form-data; boundary=XyZ", multipart, 200,
       R"({"email":"a@b.c","password":"line1\r\nline2"})"},
      {"multipart quoted boundary", "multipart/form-data; boundary=\"XyZ\"", multipart, 200,
       R"({"email":"a@b.c","password":"line1\r\nline2"})"},
      {"multipart without boundary", "multipart/form-data", multipart, 400, "bind: multipart body without a boundary"},
      {"multipart truncated", "multipart/form-data; boundary=XyZ", multipart.substr(0, 60), 400,
       "bind: malformed multipart body"},
      {"multipart wrong boundary", "multipart/form-data; boundary=Other", multipart, 400,
       "bind: malformed multipart body"},
      {"plain text", "text/plain", "email=a", 400, "bind: unsupported Content-Type text/plain"},
      {"no content type", "-", R"({"a":1})", 400, "bind: missing Content-Type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::HttpFields headers;
    if (tc.contentType != "-") headers.emplace_back("Content-Type", tc.contentType);
    // States the length of an empty body outright, so the request reaches the binder as an empty
    // document and not as one of unknown length.
    if (tc.body.empty()) headers.emplace_back("Content-Length", "0");
    auto response = Fetch(server.Port(), "POST", "/bind", headers, tc.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, tc.status);
    if (tc.status == 200) {
      // Both sides are parsed, so key order and spacing do not matter.
      EXPECT_EQ(JsonBody(*response), nlohmann::json::parse(tc.expected));
    } else {
      EXPECT_EQ(response->body, tc.expected);
    }
  }
}

}  // namespace
