// Google's token endpoint stops answering while callbacks pour in: the calls wait on threads of
// their own, at most kMaxGoogleCalls at once (the rest are refused with 503 at once), each until
// its budget runs out, and password log-ins are answered meanwhile.

#include "service/authService/google_oauth.h"

#include "support/auth_server.h"
#include "support/eventually.h"
#include "support/google_stand_in.h"
#include "support/http_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::AuthStack;
using testsupport::HttpResponse;
using namespace std::chrono_literals;

constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr int kCallbacks = 300;
constexpr int kLogIns = 12;

// One request on a connection of its own, waiting longer than any call's budget.
HttpResponse Send(std::uint16_t port, const std::string& method, const std::string& target,
                  const testsupport::HttpFields& headers, const std::string& body = {}) {
  testsupport::HttpClient client(port, 60s);
  if (!client.Connected() || !client.Send(testsupport::BuildRequest(method, target, headers, body))) return {};
  return client.ReadResponse().value_or(HttpResponse{});
}

HttpResponse Callback(std::uint16_t port) {
  return Send(port, "GET", "/api/v1/public/auth/google/callback?state=s-1&code=c-1", {{"Cookie", "oauth_state=s-1"}});
}

class GoogleStallTest : public testsupport::AuthStackSuite {};

TEST_F(GoogleStallTest, StalledCallbacksLeaveLogInsAloneAndTheOnesBeyondTheLimitAreRefused) {
  testsupport::SilentGoogle silent;
  const int port = testsupport::FreePort();
  std::string failure;
  const auto server =
      Stack().StartServer(port, "development", &failure, {{"OAUTH_GOOGLE_TOKEN_URL", silent.TokenURL()}});
  ASSERT_TRUE(server) << failure;
  const auto serverPort = static_cast<std::uint16_t>(port);

  const std::string email = testsupport::UniqueEmail("stall");
  ASSERT_TRUE(Stack().VerifiedCustomer(email, kPassword).Contains("access_token"));
  const std::string login = json({{"email", email}, {"password", kPassword}}).dump();

  std::atomic<int> busy{0};
  std::vector<HttpResponse> callbacks(kCallbacks);
  std::vector<std::thread> callers;
  callers.reserve(kCallbacks);
  for (int i = 0; i < kCallbacks; ++i) {
    callers.emplace_back([&, i] {
      callbacks[i] = Callback(serverPort);
      if (callbacks[i].status == 503) ++busy;
    });
  }
  const int limit = static_cast<int>(service::authService::kMaxGoogleCalls);
  EXPECT_TRUE(testsupport::Eventually([&] { return silent.Waiting() == limit && busy == kCallbacks - limit; }))
      << silent.Waiting() << " calls waiting for Google, " << busy << " refused";

  // Each log-in hashes its password on the workers that the stalled calls do not hold.
  std::vector<HttpResponse> logIns(kLogIns);
  std::vector<std::thread> loggers;
  loggers.reserve(kLogIns);
  for (int i = 0; i < kLogIns; ++i) {
    loggers.emplace_back([&, i] {
      logIns[i] = Send(serverPort, "POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}}, login);
    });
  }
  for (auto& t : loggers) t.join();
  for (const auto& r : logIns) EXPECT_EQ(r.status, 200) << r.body;
  // ... all of them while the calls to Google are still waiting.
  EXPECT_EQ(silent.Waiting(), limit);
  EXPECT_EQ(silent.Accepted(), limit);

  for (auto& t : callers) t.join();
  // Past its budget a call fails like any other failed exchange, and gives its place back.
  int timedOut = 0;
  for (const auto& r : callbacks) {
    if (r.status == 503) {
      EXPECT_EQ(json::parse(r.body, nullptr, false),
                json({{"error", "Google sign-in is busy, try again in a moment"}}));
      EXPECT_FALSE(testsupport::FindSetCookie(r, "access_token"));
      continue;
    }
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_FALSE(testsupport::FindSetCookie(r, "access_token"));
    ++timedOut;
  }
  EXPECT_EQ(timedOut, limit);
  EXPECT_TRUE(server->WaitForStderr("Google OAuth callback error: failed to exchange code: http client: "));
  EXPECT_EQ(server->Stderr().find(AuthStack::kClientSecret), std::string::npos);

  std::thread again([&] { (void)Callback(serverPort); });
  EXPECT_TRUE(testsupport::Eventually([&] { return silent.Accepted() == limit + 1; }));
  again.join();
}

}  // namespace
