// The request authentication middleware in a real web application (in-process dispatch) against
// a real database: its four refusals, what it lets through and the locals it hands on.

#include "delivery/locals.h"
#include "delivery/middleware/auth.h"
#include "repository/customer_repo.h"
#include "utils/i18n/i18n.h"
#include "utils/responseErrors/response_errors.h"

#include "support/auth_env.h"
#include "support/test_database.h"

#include <async/run_sync.h>
#include <web/app.h>
#include <web/ctx.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace auth = service::authService;
using delivery::middleware::AuthMiddleware;

// Echoes what the middleware handed on.
async::Task<web::MaybeError> Echo(web::Ctx& c) {
  // Unset locals become JSON null instead of being left out, so a caller can tell a value the
  // middleware never set from one it did.
  const auto& locals = c.Locals<delivery::Locals>();
  nlohmann::json j;
  j["user_id"] = locals.userID ? nlohmann::json(*locals.userID) : nlohmann::json(nullptr);
  j["user"] = locals.user ? nlohmann::json(*locals.user) : nlohmann::json(nullptr);
  co_return c.JSON(j);
}

// Each test gets its own service and application over the test database. Requests go through
// Dispatch inside the process, so no port is opened and no server thread runs.
class AuthMiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of these steps matters: the service is built on the database's shared handle, and
    // the guarded group on the service.
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    env_ = testsupport::MakeAuthEnv(false);
    svc_.emplace(env_->Service(db_->Shared()));
    app_ = std::make_unique<web::App>();
    // The middleware is attached to the group, so it runs before Echo, and Echo's JSON comes back
    // only for a request that was let through.
    auto guarded = app_->Group("/guarded", AuthMiddleware(*svc_));
    guarded.Get("/me", Echo);
  }

  // Inserts a customer and returns it with the ID of its row, which the tests use to change that
  // row later. A failed insert is recorded but does not stop the helper.
  model::Customer Customer(const std::string& email, bool active = true, bool verified = true) {
    model::Customer c;
    c.Email = email;
    c.FirstName = "Ann";
    c.LastName = "Lee";
    c.Lang = "pl";
    c.EmailVerified = verified;
    const repository::CustomerRepo repo(db::RepoHandle(db_->Shared()));
    EXPECT_TRUE(async::RunSync(repo.Create(c)));
    // The row is created first and switched off by a separate UPDATE, which needs the ID that
    // Create filled in.
    if (!active) {
      c.IsActive = false;
      EXPECT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET is_active = FALSE WHERE id = ?", {c.ID}));
    }
    return c;
  }
  // The access token of a new sign-in session of `c`.
  std::string TokenFor(const model::Customer& c) const {
    auto t = async::RunSync(svc_->SignIn(c));
    EXPECT_TRUE(t);
    // On a failed sign-in the token is empty, so a header built from it would be refused as an
    // invalid token, not as a malformed header.
    return t ? t->Response.AccessToken : "";
  }

  web::Response Get(std::vector<web::Field> headers) {
    return app_->Dispatch(web::Request{.method = "GET", .target = "/guarded/me", .headers = std::move(headers)});
  }

  // Members are destroyed in reverse order: the application goes first, then the service, and the
  // database they use goes last.
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<testsupport::AuthEnv> env_;
  std::optional<auth::AuthService> svc_;
  std::unique_ptr<web::App> app_;
};

TEST_F(AuthMiddlewareTest, RefusalsAndAdmissions) {
  const auto ok = Customer("ok@x.test");
  const auto unverified = Customer("unverified@x.test", true, false);
  const auto inactive = Customer("inactive@x.test", false);
  const auto deleted = Customer("deleted@x.test");
  // The row stays in the table and is only marked as deleted, so the refusal has to come from the
  // mark, not from a missing row.
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {deleted.ID}));
  // An ID with no row behind it: this test creates four customers, far fewer than the 1000 added
  // here.
  model::Customer ghost = ok;
  ghost.ID = ok.ID + 1000;

  auto expiredEnv = testsupport::MakeAuthEnv(false);
  // A negative lifetime puts the expiry before the moment of issue, so the test needs no waiting.
  // Generating a token touches no database, hence the null handle.
  expiredEnv->auth.JWTExpiration = -5;
  const auto expired = expiredEnv->Service(nullptr).generateAccessToken(ok).value();
  const std::string good = TokenFor(ok);
  // Generated directly, without SignIn, so no session stands behind it although the customer
  // exists and the token has not expired.
  const std::string sessionless = svc_->generateAccessToken(ok).value();
  // A second session of the customer who also owns the good token. Revoking this one must leave
  // the other working, as the admitted cases further down rely on it.
  const auto ended = async::RunSync(svc_->SignIn(ok)).value();
  async::RunSync(svc_->RevokeRefreshToken(ended.RefreshToken));

  const std::string kFormat = "invalid authorization header format";
  const std::string kRequired = "authorization token required";
  const std::string kInvalid = "invalid or expired token";
  const std::string kNotFound = "user not found";
  struct Case {
    std::string name;
    std::vector<web::Field> headers;
    int status;
    std::string error;  // empty: admitted
  };
  // An Authorization header decides alone: when it is malformed or expired, a good cookie beside
  // it is not tried. The header is split at single spaces, so "Bearer", two spaces and a token
  // give three parts and a format error, while "Bearer" and one space give two parts with an empty
  // token, which is an invalid token instead.
  const std::vector<Case> cases = {
      {"nothing", {}, 401, kRequired},
      {"empty cookie", {{"Cookie", "access_token="}}, 401, kRequired},
      {"scheme alone", {{"Authorization", "Bearer"}}, 401, kFormat},
      {"lower-case scheme", {{"Authorization", "bearer " + good}}, 401, kFormat},
      {"two spaces", {{"Authorization", "Bearer  " + good}}, 401, kFormat},
      {"three parts", {{"Authorization", "Bearer " + good + " x"}}, 401, kFormat},
      {"other scheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}, 401, kFormat},
      {"tab separator", {{"Authorization", "Bearer\t" + good}}, 401, kFormat},
      {"bad header beats a good cookie",
       {{"Authorization", "Token " + good}, {"Cookie", "access_token=" + good}},
       401,
       kFormat},
      {"scheme and empty token", {{"Authorization", "Bearer "}}, 401, kInvalid},
      {"garbage token", {{"Authorization", "Bearer abc.def.ghi"}}, 401, kInvalid},
      {"expired token", {{"Authorization", "Bearer " + expired}}, 401, kInvalid},
      {"header wins over a good cookie",
       {{"Authorization", "Bearer " + expired}, {"Cookie", "access_token=" + good}},
       401,
       kInvalid},
      {"token without a session", {{"Authorization", "Bearer " + sessionless}}, 401, kInvalid},
      {"ended session", {{"Authorization", "Bearer " + ended.Response.AccessToken}}, 401, kInvalid},
      {"soft-deleted customer", {{"Authorization", "Bearer " + TokenFor(deleted)}}, 401, kNotFound},
      {"unknown customer", {{"Authorization", "Bearer " + TokenFor(ghost)}}, 401, kNotFound},
      {"inactive customer", {{"Authorization", "Bearer " + TokenFor(inactive)}}, 403, "user account is inactive"},
      {"header", {{"Authorization", "Bearer " + good}}, 200, ""},
      {"cookie", {{"Cookie", "lang_id=2; access_token=" + good}}, 200, ""},
      {"unverified customer", {{"Authorization", "Bearer " + TokenFor(unverified)}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = Get(c.headers);
    EXPECT_EQ(res.status, c.status);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // assertion below can print the body.
    const auto body = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << res.body;
    if (c.error.empty()) {
      // Echo writes null when no user ID was handed on, so a number here shows that the middleware
      // set it.
      EXPECT_TRUE(body.at("user_id").is_number_unsigned()) << res.body;
    } else {
      // The whole body is compared, so an extra field fails too. The extra parentheses keep the
      // macro from splitting its arguments at the comma inside the braces.
      EXPECT_EQ(body, (nlohmann::json{{"error", c.error}}));
    }
  }
}

TEST_F(AuthMiddlewareTest, SessionComesFromTheRowNotTheToken) {
  auto c = Customer("role@x.test");
  const std::string token = TokenFor(c);  // claims role "user"
  // The row changes after the token was issued, so the token still carries the old role while the
  // reply must show the new role and first name.
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET role = 'admin', first_name = 'Anna' WHERE id = ?", {c.ID}));
  const auto res = Get({{"Authorization", "Bearer " + token}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body.at("user_id"), c.ID);
  // Comparing the complete object also pins which fields are handed on: adding one to the session
  // user, such as a password hash, would fail here.
  EXPECT_EQ(body.at("user"), (nlohmann::json{{"user_id", c.ID},
                                             {"email", "role@x.test"},
                                             {"username", ""},
                                             {"role", "admin"},
                                             {"first_name", "Anna"},
                                             {"last_name", "Lee"},
                                             {"lang", "pl"}}));

  // Deactivated after the token was issued: refused at the next request.
  ASSERT_TRUE(db_->Pool().Exec("UPDATE kelvra_customers SET is_active = 0 WHERE id = ?", {c.ID}));
  // The same token that was admitted above; only the row has changed since.
  EXPECT_EQ(Get({{"Authorization", "Bearer " + token}}).status, 403);
}

// A database failure is the server's: a client that took it for "user not found" would sign out.
TEST_F(AuthMiddlewareTest, NoDatabaseIsAServerErrorNeverUserNotFound) {
  // The customer and the token come from the fixture's working service. With a good token, the
  // missing database is what makes the request fail.
  const auto c = Customer("nodb@x.test");
  web::App app;
  auto guarded = app.Group("/guarded", AuthMiddleware(env_->Service(nullptr)));
  guarded.Get("/me", Echo);
  const auto res = app.Dispatch(
      web::Request{.method = "GET", .target = "/guarded/me", .headers = {{"Authorization", "Bearer " + TokenFor(c)}}});
  EXPECT_EQ(res.status, 500);
  // The request carries no language cookie, so the text is expected in language 1.
  const std::string internal = utils::i18n::TForLang(1, std::string(utils::responseErrors::kInternalServerErrorKey));
  EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"error", internal}}));
}

// The result is optional: a present but empty token is accepted here and left for the token check
// to refuse, while an absent result means a malformed header.
TEST(BearerToken, SplitsAtSingleSpaces) {
  using delivery::middleware::BearerToken;
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("Bearer "), "");
  EXPECT_FALSE(BearerToken("Bearer"));
  EXPECT_FALSE(BearerToken("Bearer a b"));
  EXPECT_FALSE(BearerToken(" Bearer abc"));
  // The trailing space makes a third, empty part, so this is refused although the token itself is
  // complete.
  EXPECT_FALSE(BearerToken("Bearer abc "));
  EXPECT_FALSE(BearerToken("BEARER abc"));
}

}  // namespace
