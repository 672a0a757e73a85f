// Handlers and middleware over real loopback connections: where a chain and its blocking work
// run, an io thread that keeps serving while a chain waits or its blocking call holds a worker,
// errors and exceptions from coroutines, and the same chain through App::Dispatch.

#include "support/eventually.h"
#include "support/http_client.h"

#include <async/blocking.h>
#include <async/loop.h>
#include <async/task.h>
#include <web/web.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::BuildRequest;
using testsupport::Eventually;
using testsupport::Fetch;
using testsupport::HttpClient;

// Sends requests through coroutine handlers and compares thread ids and replies to show where each
// part of a chain runs. Server serves an App with a single io thread on a port of its own, and
// Gate lets one request hold another suspended. MarkThread stamps the middleware's thread on the
// reply, so that tests can compare it with the ids the handlers report. This error handler turns
// an error into JSON, with status 500 when the error carries none. The last test runs the same
// routes through Dispatch, without a socket.
web::MaybeError JsonErrors(web::Ctx& c, const errors::Error& err) {
  c.Status(err.HttpStatus() != 0 ? err.HttpStatus() : 500);
  return c.JSON({{"error", err.Text()}});
}

std::string ThreadName() {
  std::ostringstream id;
  id << std::this_thread::get_id();
  return id.str();
}

// One io thread, so that anything that held it would stall every other connection.
class Server {
 public:
  explicit Server(const std::function<void(web::App&)>& setup)
      : app_(web::Options{.errorHandler = JsonErrors, .workerThreads = 4, .ioThreads = 1}) {
    // Routes are in place before the port is bound and the thread starts, so no request can meet a
    // half-built App.
    setup(app_);
    // Port 0 lets the system pick a free port, and Bind returns the one chosen.
    auto bound = app_.Bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().Text());
    port_ = *bound;
    thread_ = std::thread([this] { (void)app_.Serve(); });
  }
  ~Server() {
    (void)app_.Shutdown(5s);
    // Serve returns only once it has been told to shut down, so the join has to come second.
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  web::App& App() { return app_; }

 private:
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A coroutine parks here until another request opens the gate (both on the same loop).
class Gate {
 public:
  // The awaiter refers to the gate, so the gate has to outlive the request parked on it.
  auto Wait() {
    struct Awaiter {
      Gate& g;
      // Never ready, so the coroutine is suspended each time and await_suspend gets its handle.
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(g.mu_);
        g.parked_ = h;
        g.loop_ = async::CurrentLoop();
        // Set last, after the handle and the loop, so whoever sees Waiting() return true can open
        // the gate.
        g.waiting_ = true;
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }
  bool Waiting() const { return waiting_.load(); }
  // Call it only after Waiting() has returned true, as before that there is neither a loop nor a
  // handle to resume.
  void Open() {
    std::lock_guard lock(mu_);
    // The resume is posted instead of called here: the parked chain then runs after this handler
    // has let go of its thread and the lock.
    loop_->Post([h = parked_] { h.resume(); });
  }

 private:
  std::mutex mu_;
  std::coroutine_handle<> parked_;
  async::Loop* loop_ = nullptr;
  std::atomic<bool> waiting_{false};
};

async::Task<web::MaybeError> MarkThread(web::Ctx& c) {
  c.SetHeader("X-Middleware-Thread", ThreadName());
  co_return co_await c.Next();
}

async::Task<web::MaybeError> ThreadsOfAnAwaitableHandler(web::Ctx& c) {
  const std::string here = ThreadName();
  // Only this lambda runs on a worker. The coroutine is suspended meanwhile, and ThreadName is
  // taken again below to see where it resumes.
  const std::string blocking = co_await async::Blocking([] { return ThreadName(); });
  co_return c.JSON({{"handler", here}, {"blocking", blocking}, {"after", ThreadName()}});
}

void Routes(web::App& app) {
  app.Use(MarkThread);
  app.Get("/async", ThreadsOfAnAwaitableHandler);
  app.Get("/fails", [](web::Ctx&) -> async::Task<web::MaybeError> { co_return errors::Error::Http(418, "teapot"); });
  app.Get("/throws", [](web::Ctx&) -> async::Task<web::MaybeError> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is raised inside the
    // task and not by the call that creates it.
    co_return std::nullopt;
  });
}

TEST(WebAsyncHandlers, AwaitableChainsRunOnTheIoThreadAndHandBlockingWorkToWorkers) {
  Server server(Routes);
  auto asyncReply = Fetch(server.Port(), "GET", "/async");
  ASSERT_TRUE(asyncReply);
  ASSERT_EQ(asyncReply->status, 200) << asyncReply->body;
  const auto threads = nlohmann::json::parse(asyncReply->body);
  const std::string io = threads["handler"];
  EXPECT_EQ(asyncReply->Header("X-Middleware-Thread"), io);
  EXPECT_EQ(threads["after"], io);  // back on its io thread after the blocking call
  EXPECT_NE(threads["blocking"], io);
}

TEST(WebAsyncHandlers, ErrorsExceptionsAndUnknownPathsReachTheErrorHandler) {
  Server server(Routes);
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"GET", "/fails", 418, "teapot"},
      {"GET", "/throws", 500, "boom"},
      {"GET", "/nowhere", 404, "Cannot GET /nowhere"},
      {"POST", "/async", 405, "Method Not Allowed"},
  };
  // Sharing the connection also shows that an error reply leaves it usable for the next request.
  HttpClient client(server.Port());  // one keep-alive connection for all
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(client.Send(BuildRequest(c.method, c.target)));
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["error"], c.error);
    // The header is there for the 404 and the 405 too, so the middleware runs even when no route
    // matches.
    EXPECT_FALSE(reply->Header("X-Middleware-Thread").empty());
  }
}

// The io thread is never held: a chain parked in a coroutine, and one whose blocking call holds a
// worker, both wait while other connections are answered.
TEST(WebAsyncHandlers, WaitingOrBlockingRequestsNeverStallTheirIoThread) {
  Gate gate;
  std::promise<void> released;
  // A shared future can be copied into the handler. The gate and the promise are declared before
  // the server, so they are destroyed after it.
  auto releaseFuture = released.get_future().share();
  Server server([&](web::App& app) {
    app.Use(MarkThread);
    app.Get("/park", [&gate](web::Ctx& c) -> async::Task<web::MaybeError> {
      co_await gate.Wait();
      co_return c.SendString("unparked");
    });
    app.Get("/unpark", [&gate](web::Ctx& c) -> async::Task<web::MaybeError> {
      gate.Open();
      co_return c.SendString("opened");
    });
    app.Get("/block", [releaseFuture](web::Ctx& c) -> async::Task<web::MaybeError> {
      // The limit of 20 seconds turns a stalled io thread into a "timed out" reply instead of a
      // test that hangs.
      const bool ok = co_await async::Blocking(
          [&releaseFuture] { return releaseFuture.wait_for(20s) == std::future_status::ready; });
      co_return c.SendString(ok ? "released" : "timed out");
    });
    app.Get("/release", [&released](web::Ctx& c) -> async::Task<web::MaybeError> {
      released.set_value();
      co_return c.SendString("done");
    });
  });

  HttpClient parked(server.Port());
  ASSERT_TRUE(parked.Send(BuildRequest("GET", "/park")));
  // The gate must have its parked request before /unpark runs, and a successful Send alone does
  // not prove that.
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); }));
  HttpClient blocked(server.Port());
  ASSERT_TRUE(blocked.Send(BuildRequest("GET", "/block")));

  // It does not matter whether /block is already waiting: the promise stays fulfilled, so a later
  // wait returns at once.
  auto release = Fetch(server.Port(), "GET", "/release");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->body, "done");
  auto reply = blocked.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "released");

  auto unpark = Fetch(server.Port(), "GET", "/unpark");
  ASSERT_TRUE(unpark);
  EXPECT_EQ(unpark->body, "opened");
  auto unparked = parked.ReadResponse();
  ASSERT_TRUE(unparked);
  EXPECT_EQ(unparked->body, "unparked");
}

TEST(WebAsyncHandlers, DispatchRunsTheChainOnItsLoop) {
  // No Bind or Serve here, so the chain and its blocking call have to work without a listening
  // server.
  web::App app(web::Options{.errorHandler = JsonErrors});
  Routes(app);
  auto reply = app.Dispatch(web::Request{.method = "GET", .target = "/async"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto threads = nlohmann::json::parse(reply.body);
  EXPECT_EQ(threads["after"], threads["handler"]);
  EXPECT_NE(threads["blocking"], threads["handler"]);
  EXPECT_EQ(app.Dispatch(web::Request{.method = "GET", .target = "/throws"}).status, 500);
}

}  // namespace
