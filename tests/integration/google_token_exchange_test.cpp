// The code exchange in process against a loopback token endpoint that answers in each of the
// ways a token endpoint can: JSON, a form-encoded body, a refusal, or no token at all.

#include "config/config.h"
#include "service/authService/auth.h"
#include "service/authService/google_oauth.h"

#include <async/run_sync.h>
#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace auth = service::authService;
using namespace std::chrono_literals;

// Serves one canned reply over loopback HTTP. The test thread sets the reply with Answer and a
// server worker reads it in the handler, so mutex_ guards the status, content type and body.
class TokenEndpoint {
 public:
  TokenEndpoint() : app_(web::Options{.workerThreads = 2, .ioThreads = 1}) {
    app_.Post("/token", [this](web::Ctx& c) -> async::Task<web::MaybeError> {
      // Held for the whole handler so that a reply never mixes fields of two answers. Nothing is
      // awaited under the lock, so it is released on the thread that took it.
      std::lock_guard lock(mutex_);
      c.Status(status_);
      co_return c.Send(body_, contentType_);
    });
    // Port 0 lets the system pick a free port. Binding before the thread starts means URL() is
    // valid once the constructor returns.
    port_ = *app_.Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { (void)app_.Serve(); });
  }
  // Shutdown comes first because the join waits for Serve to return. Both finish before the
  // members go, which the handler uses through `this`.
  ~TokenEndpoint() {
    (void)app_.Shutdown(5s);
    thread_.join();
  }
  // The reply stays in force for every later request until the next call.
  void Answer(int status, std::string contentType, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    contentType_ = std::move(contentType);
    body_ = std::move(body);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

 private:
  web::App app_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  std::string contentType_ = "application/json";
  std::string body_;
};

TEST(GoogleTokenExchange, ReadsJsonAndFormRepliesAndRefusesTheRest) {
  TokenEndpoint endpoint;
  config::AuthConfig authCfg;
  config::AppConfig app;
  config::EmailConfig email;
  config::GoogleOAuthConfig google{.ClientID = "cid",
                                   .ClientSecret = "top-secret",
                                   .RedirectURL = "",
                                   .Scopes = {},
                                   .AuthURL = "",
                                   .TokenURL = endpoint.URL(),
                                   .UserInfoURL = ""};
  // The repository handle is null: the test goes no further than the code exchange.
  const auth::GoogleOAuth oauth(
      auth::AuthService(db::RepoHandle(nullptr), authCfg, app, service::emailService::EmailService(email)), google);

  struct Case {
    std::string name;
    int status;
    std::string contentType;
    std::string body;
    std::string token;  // empty: an error is expected, whose text holds `errorText`
    std::string errorText;
  };
  const std::string longCode(500, 'x');
  // In the unprintable case the raw string keeps the backslash, so JSON parsing turns \n into a
  // real newline. That code and the 500-character one are left out of the error text entirely,
  // while invalid_grant is appended in brackets without its description.
  const std::vector<Case> cases = {
      {"json", 200, "application/json", R"({"access_token":"ya29.a","token_type":"Bearer","expires_in":3599})",
       "ya29.a", ""},
      {"form", 200, "application/x-www-form-urlencoded", "access_token=ya29.b&token_type=bearer", "ya29.b", ""},
      {"text/plain form", 200, "text/plain; charset=utf-8", "token_type=bearer&access_token=ya29.c", "ya29.c", ""},
      {"refused", 400, "application/json", R"({"error":"invalid_grant","error_description":"Bad Request"})", "",
       "token endpoint answered 400 (invalid_grant)"},
      {"refused with an unprintable code", 401, "application/json", R"({"error":"bad\ncode"})", "",
       "token endpoint answered 401"},
      {"refused with a long code", 401, "application/json", R"({"error":")" + longCode + R"("})", "",
       "token endpoint answered 401"},
      {"no token", 200, "application/json", R"({"token_type":"Bearer"})", "", "server response missing access_token"},
      {"token of another type", 200, "application/json", R"({"access_token":7})", "",
       "server response missing access_token"},
      {"not json", 200, "application/json", "<html>", "", "token reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint.Answer(c.status, c.contentType, c.body);
    const auto token = oauth.ExchangeCode("the-code");
    if (!c.token.empty()) {
      ASSERT_TRUE(token) << token.error().Text();
      EXPECT_EQ(*token, c.token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Text(), c.errorText);
      // Still checked when the comparison above fails, since EXPECT_EQ does not end the test.
      EXPECT_EQ(token.error().Text().find("top-secret"), std::string::npos);
    }
  }
  // Nothing listens: a failure of the call itself.
  config::GoogleOAuthConfig nowhere = google;
  nowhere.TokenURL = "http://127.0.0.1:1/token";
  const auth::GoogleOAuth offline(
      auth::AuthService(db::RepoHandle(nullptr), authCfg, app, service::emailService::EmailService(email)), nowhere);
  // Goes through the whole callback instead of ExchangeCode, so the error gains the prefix "failed
  // to exchange code: ", which the texts in the table lack.
  const auto failed = async::RunSync(offline.HandleGoogleCallback("the-code"));
  ASSERT_FALSE(failed);
  // Only the start is compared, as the rest is the HTTP client's own wording.
  EXPECT_TRUE(failed.error().Text().starts_with("failed to exchange code: http client:")) << failed.error().Text();
}

}  // namespace
