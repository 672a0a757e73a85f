// The outgoing HTTP client over loopback: what it sends, what it reads, and that every failure
// (refused, silent, oversized, redirected, malformed) comes back as an error value in bounded time.

#include "support/server_process.h"

#include <httpclient/client.h>
#include <web/app.h>
#include <web/bind.h>
#include <web/ctx.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A loopback server with a few routes for the client to call.
class Peer {
 public:
  // Registering the routes comes before Bind and Serve, so the serving thread never runs while the
  // constructor is still changing app_.
  Peer() : app_(web::Options{.workerThreads = 2, .ioThreads = 1}) {
    app_.Post("/echo", [](web::Ctx& c) -> async::Task<web::MaybeError> {
      nlohmann::json out = {{"method", c.Method()},
                            {"content_type", c.Header("Content-Type")},
                            {"authorization", c.Header("Authorization")},
                            {"body", c.Body()}};
      // The member is added only when the body parses as a form, so a test can compare the raw
      // bytes with what the server decoded from them.
      if (auto form = web::BindBody(c)) out["form"] = *form;
      c.SetHeader("X-Peer", "yes");
      c.Status(201);
      co_return c.JSON(out);
    });
    app_.Get("/big",
             [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString(std::string(64 * 1024, 'x')); });
    app_.Get("/moved", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.Redirect("/elsewhere", 302); });
    app_.Get("/auth", [](web::Ctx& c) -> async::Task<web::MaybeError> {
      co_return c.SendString(std::string(c.Header("Authorization")));
    });
    // Port 0 lets the kernel pick a free port, and Bind hands back the one chosen. This happens
    // before the thread starts, so port_ is set before URL() can be called.
    port_ = *app_.Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { (void)app_.Serve(); });
  }
  // Shutdown makes Serve return, and join needs that to finish. A std::thread destroyed while
  // still joinable would terminate the process.
  ~Peer() {
    (void)app_.Shutdown(5s);
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, SendsTheFormAndReadsTheWholeReply) {
  Peer peer;
  const httpclient::Client client;
  const auto reply = client.PostForm(peer.URL("/echo"), {{"code", "a b&c=d/é"}, {"grant_type", "authorization_code"}});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 201);
  // The route set "X-Peer", so this also checks that header look-up ignores case.
  EXPECT_EQ(reply->Header("x-peer"), "yes");
  const auto body = nlohmann::json::parse(reply->body);
  EXPECT_EQ(body["method"], "POST");
  EXPECT_EQ(body["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(body["authorization"], "");
  // The value holds one character of each awkward kind: the space becomes +, the reserved &, = and
  // / become %26, %3D and %2F, and é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(body["body"], "code=a+b%26c%3Dd%2F%C3%A9&grant_type=authorization_code");
  EXPECT_EQ(body["form"], nlohmann::json({{"code", "a b&c=d/é"}, {"grant_type", "authorization_code"}}));
}

TEST(HttpClient, BearerCopyCarriesTheTokenAndTheOriginalDoesNot) {
  Peer peer;
  const httpclient::Client plain;
  const auto bearer = plain.WithBearerToken("tok-123");
  const auto with = bearer.Get(peer.URL("/auth"));
  // Sent after the copy was made and used, so a token leaking back into the original client would
  // show up in this reply.
  const auto without = plain.Get(peer.URL("/auth"));
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->body, "Bearer tok-123");
  EXPECT_EQ(without->body, "");
}

TEST(HttpClient, FailuresAreErrorValues) {
  Peer peer;
  const httpclient::Client client;

  // A body over the limit is refused, not cut short.
  const httpclient::Client small(httpclient::Options{.timeout = 10s, .connectTimeout = 5s, .maxBody = 1024});
  // The route sends 64 * 1024 = 65536 bytes, 64 times the limit of 1024.
  const auto big = small.Get(peer.URL("/big"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), httpclient::ErrBodyTooLarge));
  // The same body passes under the default limit, which shows that the failure above came from
  // maxBody and not from the route.
  EXPECT_TRUE(client.Get(peer.URL("/big")));

  // Redirects are answers, not followed.
  const auto moved = client.Get(peer.URL("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Header("Location"), "/elsewhere");

  // Nothing listens.
  EXPECT_FALSE(client.Get("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/"));
  // Not an http address, or a request that would split its head.
  EXPECT_FALSE(client.Get("file:///etc/passwd"));
  EXPECT_FALSE(client.Get(""));
  // Written out as it stands, the CR LF would end X-A and start a second header, X-B.
  const auto injected = client.Do({.method = "GET", .url = peer.URL("/auth"), .headers = {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(injected);
  EXPECT_TRUE(errors::Is(injected.error(), httpclient::ErrBadRequest));
  // The token travels in the Authorization header, so it has to meet the same check as a header
  // given by the caller.
  const auto badToken = client.WithBearerToken("t\r\nX-B: 2").Get(peer.URL("/auth"));
  ASSERT_FALSE(badToken);
  EXPECT_TRUE(errors::Is(badToken.error(), httpclient::ErrBadRequest));
}

// A peer that accepts and never answers: the deadline ends the call.
TEST(HttpClient, SilentPeerIsBoundedByTheDeadline) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept call follows. The kernel completes the handshake from the backlog, so connecting
  // succeeds and the wait is for a reply that never comes.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // sin_port was left at zero for bind to choose, so the real port has to be read back here, in
  // network byte order.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  const httpclient::Client client(httpclient::Options{.timeout = 500ms, .connectTimeout = 500ms, .maxBody = 1024});
  const auto start = std::chrono::steady_clock::now();
  const auto reply = client.Get(url);
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed before the assertions, because a failing ASSERT returns at once and would leak the
  // descriptor.
  close(fd);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().Text().find("http client:"), std::string::npos) << reply.error().Text();
  // Far above the 500 ms deadline, so a slow machine does not fail the test while a call without a
  // bound still does.
  EXPECT_LT(took, 20s);
}

}  // namespace
