// Log-ins waiting for bcrypt on every worker leave the io thread free: with the bcrypt gate held
// shut, so that each worker a log-in reaches stays blocked in it, a signed-in customer's GET /me
// (the customer look-up on the awaitable pool) is still answered, and the log-ins all succeed once
// the gate opens.

#include "db/mariadb.h"
#include "delivery/web/api/public/auth.h"
#include "delivery/web/error_handler.h"
#include "repository/customer_repo.h"
#include "service/authService/fifo_gate.h"
#include "service/authService/password.h"

#include "support/auth_env.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/test_database.h"

#include <async/run_sync.h>
#include <sql/async_pool.h>
#include <web/web.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace auth = service::authService;
using testsupport::BuildRequest;
using testsupport::Eventually;
using testsupport::HttpClient;

constexpr const char* kEmail = "flood@x.test";
constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr std::size_t kWorkers = 2;

// Serves `app` on a thread of its own until destroyed.
class Serving {
 public:
  explicit Serving(web::App& app) : app_(app), thread_([&app] { (void)app.Serve(); }) {}
  ~Serving() {
    (void)app_.Shutdown(5s);
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  web::App& app_;
  std::thread thread_;
};

class AuthLoginFlood : public ::testing::Test {
 protected:
  void TearDown() override {
    db::SetAsyncForTesting(nullptr);
    db::SetForTesting(nullptr);
  }
};

TEST_F(AuthLoginFlood, MeIsAnsweredWhileEveryWorkerWaitsForBcrypt) {
  std::unique_ptr<testsupport::TestDatabase> db;
  KELVRA_TEST_DATABASE_OR_SKIP(db);
  // The process-wide database, awaitable on the io thread as the server opens it.
  db::SetForTesting(db->Shared());
  db::SetAsyncForTesting(std::make_shared<sql::AsyncPool>(sql::AsyncPool::Beside(db->Pool())));

  auto env = testsupport::MakeAuthEnv(false);
  env->auth.LoginMaxFailures = 0;  // every log-in of the flood comes from one client
  env->auth.ClientMaxFailures = 0;
  config::Config cfg;
  cfg.Auth = env->auth;
  cfg.App = env->app;
  const auth::AuthService service(db::RepoHandle{}, cfg.Auth, cfg.App, service::emailService::EmailService(env->email));

  model::Customer customer;
  customer.Email = kEmail;
  customer.Password = auth::HashPassword(kPassword).value();
  customer.FirstName = "Flo";
  customer.LastName = "Od";
  customer.EmailVerified = true;
  ASSERT_TRUE(async::RunSync(repository::CustomerRepo(db::RepoHandle(db->Shared())).Create(customer)));
  const auto signedIn = async::RunSync(service.SignIn(customer));
  ASSERT_TRUE(signedIn);

  web::App app(
      web::Options{.errorHandler = delivery::web::customErrorHandler, .workerThreads = kWorkers, .ioThreads = 1});
  web::Router routes = app.Group("/auth");
  delivery::web::api::public_::AuthHandlerRoutes(
      routes, delivery::web::api::public_::AuthHandler(service, auth::GoogleOAuth(service, cfg.OAuth.Google), cfg),
      service);
  auto port = app.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();
  const Serving serving(app);

  // Shut: the gate admits nobody until the test lets go of every slot (before the server stops).
  auto& gate = auth::BcryptGate();
  std::vector<auth::FifoGate::Pass> held;
  held.reserve(gate.Slots());
  for (std::size_t i = 0; i < gate.Slots(); ++i) held.push_back(gate.Enter());

  const std::string body = std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword + R"("})";
  std::vector<std::unique_ptr<HttpClient>> logins;
  for (std::size_t i = 0; i < kWorkers + 3; ++i) {
    logins.push_back(std::make_unique<HttpClient>(*port, 60s));
    ASSERT_TRUE(logins.back()->Send(BuildRequest("POST", "/auth/login", {{"Content-Type", "application/json"}}, body)));
  }
  // Every worker is blocked in the gate; the other log-ins wait for a worker.
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() >= kWorkers; })) << gate.Waiting();

  const auto me =
      testsupport::Fetch(*port, "GET", "/auth/me", {{"Authorization", "Bearer " + signedIn->Response.AccessToken}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << me->body;
  EXPECT_EQ(nlohmann::json::parse(me->body, nullptr, false)["user"]["email"], kEmail) << me->body;
  EXPECT_GE(gate.Waiting(), kWorkers) << "the log-ins were still waiting";

  held.clear();
  for (auto& login : logins) {
    const auto reply = login->ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
}

}  // namespace
