// The public authentication API end to end: the server process over loopback, the real database,
// its mails caught by an SMTP stand-in. Registration with the mailed link, sign-in, /me, refresh
// and its refusals, log-out, password reset, body binding, and the cookies' attributes.

#include "db/mariadb.h"
#include "service/langsService/service.h"
#include "utils/i18n/i18n.h"

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::AuthStack;
using testsupport::CookieJar;
using testsupport::HttpFields;
using testsupport::HttpResponse;
using Clock = std::chrono::system_clock;

// The constant goes into URL-encoded and multipart bodies unescaped, so a replacement must keep to
// characters that need no escaping there. It must also pass the server's password check.
constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr const char* kAuth = "/api/v1/public/auth";
// ExpectClearsAuthCookies spells out the same three names for itself, so a renamed cookie has to
// be changed in both places.
const std::vector<std::string> kAuthCookies = {"access_token", "refresh_token", "is_authenticated"};

std::string Path(const std::string& route) { return std::string(kAuth) + route; }

// With exceptions turned off, a body that is not JSON becomes a discarded value. Comparing it with
// an expected object then fails as an ordinary expectation instead of throwing out of the test.
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

// The text of `key` in language 1 (English, the default), as the server must answer it.
std::string Text(const std::string& key, std::uint64_t lang = 1) { return utils::i18n::TForLang(lang, key); }

HttpFields WithCookies(const CookieJar& jar) {
  HttpFields h;
  // An empty jar adds no Cookie header at all, rather than one with an empty value.
  if (const auto c = jar.Header(); !c.empty()) h.emplace_back("Cookie", c);
  return h;
}

// The reply clears exactly the three authentication cookies.
void ExpectClearsAuthCookies(const HttpResponse& r) {
  // The ASSERT in the loop leaves only this helper, not the calling test. A cookie without a
  // readable Expires therefore ends the check of this reply while the caller goes on.
  const auto cookies = testsupport::SetCookies(r);
  std::set<std::string> names;
  for (const auto& c : cookies) {
    names.insert(c.name);
    EXPECT_EQ(c.value, "") << c.raw;
    const auto expires = c.Expires();
    ASSERT_TRUE(expires) << c.raw;
    // Clearing sets Expires one hour back. Asking for only 50 minutes leaves ten minutes of slack,
    // and still proves that a browser would drop the cookie at once.
    EXPECT_LT(*expires, Clock::now() - std::chrono::minutes(50)) << c.raw;
  }
  // The set ignores repeats, so the count is checked as well: a reply that cleared access_token
  // twice would match the three names but hold four cookies.
  EXPECT_EQ(names, (std::set<std::string>{"access_token", "refresh_token", "is_authenticated"})) << r.body;
  EXPECT_EQ(cookies.size(), 3u);
}

// Fixture for the endpoint tests, which talk to the server through Stack(). Accounts get their
// addresses from UniqueEmail, so no test relies on an empty customer table or on mails sent to
// another test's address.
class AuthEndpointsTest : public testsupport::AuthStackSuite {
 protected:
  // Status and {"error": text of key} together.
  static void ExpectError(const HttpResponse& r, int status, const std::string& key, std::uint64_t lang = 1) {
    EXPECT_EQ(r.status, status) << r.body;
    // The whole body is compared, so a further member beside "error" fails too. The expected text
    // is looked up in `lang`; a caller that passes 2 must also have sent the request with
    // lang_id=2.
    EXPECT_EQ(BodyOf(r), json({{"error", Text(key, lang)}})) << key;
  }
};

// Register, the mailed link, complete-registration, /me, refresh, log-out, reset, log-in: the
// whole life of a local account as a browser goes through it.
TEST_F(AuthEndpointsTest, LocalAccountFromRegistrationToPasswordReset) {
  const std::string email = testsupport::UniqueEmail("life");

  // Registration: 201, a message, no cookies; the link's token arrives by mail.
  const json registration = {
      {"first_name", "Ann"},           {"last_name", "Lee"}, {"email", email}, {"password", kPassword},
      {"confirm_password", kPassword}, {"lang", "en"}};
  const auto registered = Stack().PostJSON(Path("/register"), registration.dump());
  EXPECT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(BodyOf(registered), json({{"message", Text("auth.auth_registration_successful")}}));
  EXPECT_TRUE(testsupport::SetCookies(registered).empty());
  const auto mails = Stack().MailsTo(email, 1);
  ASSERT_EQ(mails.size(), 1u);
  const auto token = testsupport::LinkToken(mails[0].mail.body, "verify-email");
  ASSERT_TRUE(token) << mails[0].mail.body;

  // Not verified yet: no log-in.
  ExpectError(Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", kPassword}}.dump()), 400,
              "error.err_email_not_verified");

  // Completion: 201, the sign-in body and the three cookies; the refresh token only as a cookie.
  const auto completed = Stack().PostJSON(Path("/complete-registration"), json{{"token", *token}}.dump());
  ASSERT_EQ(completed.status, 201) << completed.body;
  const json signin = BodyOf(completed);
  EXPECT_EQ(signin["token_type"], "Bearer");
  EXPECT_EQ(signin["expires_in"], AuthStack::kJWTExpiration);
  EXPECT_EQ(signin["user"]["email"], email);
  CookieJar jar;
  jar.Update(completed);
  for (const auto& name : kAuthCookies) EXPECT_TRUE(jar.Contains(name)) << name;
  EXPECT_EQ(jar.Get("access_token"), signin["access_token"].get<std::string>());
  EXPECT_EQ(jar.Get("is_authenticated"), "1");
  EXPECT_EQ(completed.body.find(jar.Get("refresh_token")), std::string::npos);
  // The same link works once.
  ExpectError(Stack().PostJSON(Path("/complete-registration"), json{{"token", *token}}.dump()), 400,
              "error.err_invalid_verification_token");

  // /me by the cookie and by the header; without either the middleware refuses.
  const auto me = Stack().Request("GET", Path("/me"), {{"Cookie", "access_token=" + jar.Get("access_token")}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(BodyOf(me), json({{"user", signin["user"]}}));
  const auto meBearer =
      Stack().Request("GET", Path("/me"), {{"Authorization", "Bearer " + signin["access_token"].get<std::string>()}});
  EXPECT_EQ(meBearer.status, 200) << meBearer.body;
  const auto anonymous = Stack().Request("GET", Path("/me"));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(BodyOf(anonymous), json({{"error", "authorization token required"}}));

  // Refresh: the cookie wins over a body token, both ways round.
  const std::string first = jar.Get("refresh_token");
  const auto refreshed = Stack().PostJSON(Path("/refresh"), json{{"refresh_token", "not-a-token"}}.dump(),
                                          {{"Cookie", "refresh_token=" + first}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  jar.Update(refreshed);
  const std::string second = jar.Get("refresh_token");
  EXPECT_NE(second, first);
  EXPECT_EQ(BodyOf(refreshed)["user"]["email"], email);
  // (An unknown cookie token: presenting the used-up first one would be a replay, which ends the
  // session; the sessions tests cover that.)
  const auto cookieWins = Stack().PostJSON(Path("/refresh"), json{{"refresh_token", second}}.dump(),
                                           {{"Cookie", "refresh_token=" + std::string(64, '0')}});
  ExpectError(cookieWins, 401, "error.err_invalid_token");
  // Without a cookie the body's token is taken (JSON only: a form is refused, see the CSRF test).
  const auto fromBody = Stack().PostJSON(Path("/refresh"), json{{"refresh_token", second}}.dump());
  ASSERT_EQ(fromBody.status, 200) << fromBody.body;
  jar.Update(fromBody);

  // Log-out revokes the cookie's token and clears the cookies.
  const std::string third = jar.Get("refresh_token");
  const auto loggedOut = Stack().Request("POST", Path("/logout"), WithCookies(jar));
  EXPECT_EQ(loggedOut.status, 200);
  EXPECT_EQ(BodyOf(loggedOut), json({{"message", Text("auth.auth_logged_out_successfully")}}));
  ExpectClearsAuthCookies(loggedOut);
  ExpectError(Stack().PostJSON(Path("/refresh"), json{{"refresh_token", third}}.dump()), 401,
              "error.err_invalid_token");

  // Forgot-password: the same reply for a known and an unknown address; only the known gets mail.
  const auto known = Stack().PostJSON(Path("/forgot-password"), json{{"email", email}}.dump());
  const auto unknown =
      Stack().PostJSON(Path("/forgot-password"), json{{"email", testsupport::UniqueEmail("nobody")}}.dump());
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(BodyOf(known), json({{"message", Text("auth.auth_if_account_exists")}}));
  EXPECT_EQ(unknown.status, known.status);
  EXPECT_EQ(unknown.body, known.body);
  const auto resetMails = Stack().MailsTo(email, 2);
  ASSERT_EQ(resetMails.size(), 2u);
  const auto resetToken = testsupport::LinkToken(resetMails[1].mail.body, "reset-password");
  ASSERT_TRUE(resetToken) << resetMails[1].mail.body;

  // Reset: 200 and a message, cookies untouched; the new password signs in, the old one not.
  const std::string newPassword = "Another-Pass-77";
  const auto reset =
      Stack().PostJSON(Path("/reset-password"), json{{"token", *resetToken}, {"password", newPassword}}.dump());
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(BodyOf(reset), json({{"message", Text("auth.auth_password_reset_successfully")}}));
  EXPECT_TRUE(testsupport::SetCookies(reset).empty());
  ExpectError(Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", kPassword}}.dump()), 401,
              "error.err_invalid_credentials");
  const auto login = Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", newPassword}}.dump());
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(testsupport::SetCookies(login).size(), 3u);
}

TEST_F(AuthEndpointsTest, RefreshRefusalsClearCookiesButAMissingTokenChangesNothing) {
  // Neither cookie nor body token (nor a body that binds): 400, no cookie touched.
  for (const auto& [contentType, body] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"application/json", "{}"},
                                                        {"application/json", "{broken"},
                                                        {"application/json", R"({"refresh_token": 12})"}}) {
    HttpFields headers;
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    const auto r = Stack().Request("POST", Path("/refresh"), headers, body);
    ExpectError(r, 400, "error.err_refresh_token_required");
    EXPECT_TRUE(testsupport::SetCookies(r).empty()) << contentType << " " << body;
  }
  // An unknown token: 401 and the three cookies cleared.
  const auto invalid = Stack().Request("POST", Path("/refresh"), {{"Cookie", "refresh_token=0123abcd"}});
  ExpectError(invalid, 401, "error.err_invalid_token");
  ExpectClearsAuthCookies(invalid);
}

// A database failure during a refresh is no refusal: the browser keeps its cookies, and the same
// token works once the database is back. Either table the refresh reads may be the one that fails.
TEST_F(AuthEndpointsTest, RefreshThatFailsInternallyKeepsTheCookies) {
  // Each pass signs up its own customer and takes one table away for the length of a single
  // refresh, so the three failures do not affect one another.
  for (const std::string table : {"kelvra_refresh_tokens", "kelvra_customers", "kelvra_sessions"}) {
    const std::string email = testsupport::UniqueEmail("hiccup");
    CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
    const std::string token = jar.Get("refresh_token");
    // Without this check an empty token would lead to a 400 for the missing token, and the test
    // would not reach the database failure at all.
    ASSERT_FALSE(token.empty());

    auto& pool = Stack().DB().Pool();
    ASSERT_TRUE(pool.Exec("RENAME TABLE " + table + " TO " + table + "_away"));
    const auto failed = Stack().Request("POST", Path("/refresh"), WithCookies(jar));
    // The table is put back before the reply is judged, so a failed expectation does not leave the
    // database without it for the next pass or the tests that follow.
    ASSERT_TRUE(pool.Exec("RENAME TABLE " + table + "_away TO " + table));
    ExpectError(failed, 500, "error.err_internal_server_error");
    EXPECT_TRUE(testsupport::SetCookies(failed).empty()) << table;

    // The jar was not updated in between, so this sends the same token again. A 200 means that the
    // failed attempt did not use it up.
    const auto retried = Stack().Request("POST", Path("/refresh"), WithCookies(jar));
    EXPECT_EQ(retried.status, 200) << table << " " << retried.body;
  }
}

// Logging out needs no session: a request without any cookie gets the same message and the same
// three clearing cookies as one that revokes a token.
TEST_F(AuthEndpointsTest, LogoutWithoutCookiesStillClearsThem) {
  const auto r = Stack().Request("POST", Path("/logout"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(BodyOf(r), json({{"message", Text("auth.auth_logged_out_successfully")}}));
  ExpectClearsAuthCookies(r);
}

// Log-in takes JSON bodies only, and the refusals before and after binding.
TEST_F(AuthEndpointsTest, LoginBindsJsonBodiesOnly) {
  const std::string email = testsupport::UniqueEmail("binding");
  ASSERT_TRUE(Stack().VerifiedCustomer(email, kPassword).Contains("access_token"));
  const std::string multipart = "--XbOuNd\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n" + email +
                                "\r\n--XbOuNd\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
                                kPassword + "\r\n--XbOuNd--\r\n";
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    int status;
    std::string key;  // empty: signed in; "-": a refusal of the cookie routes' guard
  };
  const std::vector<Case> cases = {
      {"json", "application/json", json{{"email", email}, {"password", kPassword}}.dump(), 200, ""},
      {"json with charset", "Application/JSON; charset=utf-8", json{{"email", email}, {"password", kPassword}}.dump(),
       200, ""},
      {"urlencoded", "application/x-www-form-urlencoded",
       "email=" + email.substr(0, email.find('@')) + "%40x.test&password=" + kPassword, 415, "-"},
      {"multipart", "multipart/form-data; boundary=XbOuNd", multipart, 415, "-"},
      {"empty object", "application/json", "{}", 400, "error.err_email_password_required"},
      {"no password", "application/json", json{{"email", email}}.dump(), 400, "error.err_email_password_required"},
      {"not json", "application/json", "email=a", 400, "error.err_invalid_body"},
      {"member of another type", "application/json", json{{"email", email}, {"password", 42}}.dump(), 400,
       "error.err_invalid_body"},
      {"no content type", "", json{{"email", email}, {"password", kPassword}}.dump(), 415, "-"},
      {"other content type", "text/plain", json{{"email", email}, {"password", kPassword}}.dump(), 415, "-"},
      {"a type that only starts like json", "application/jsonx", "{}", 415, "-"},
      {"no body", "", "", 400, "error.err_invalid_body"},
      {"wrong password", "application/json", json{{"email", email}, {"password", "Wrong-Pass-00"}}.dump(), 401,
       "error.err_invalid_credentials"},
      {"unknown address", "application/json",
       json{{"email", testsupport::UniqueEmail("ghost")}, {"password", kPassword}}.dump(), 401,
       "error.err_invalid_credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFields headers;
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    const auto r = Stack().Request("POST", Path("/login"), headers, c.body);
    if (c.key == "-") {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(BodyOf(r), json({{"error", "Unsupported Media Type"}}));
      EXPECT_TRUE(testsupport::SetCookies(r).empty());
    } else if (c.key.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(BodyOf(r)["user"]["email"], email);
      EXPECT_EQ(testsupport::SetCookies(r).size(), 3u);
    } else {
      ExpectError(r, c.status, c.key);
      EXPECT_TRUE(testsupport::SetCookies(r).empty());
    }
  }
}

// Log-in CSRF: the routes that set authentication cookies take JSON only, and no request that a
// browser marks as coming from another origin. The own origin (the Host asked for) and
// APP_BASE_URL's pass; so does a request without Origin, as clients outside a browser send.
TEST_F(AuthEndpointsTest, CookieRoutesRefuseFormsAndForeignOrigins) {
  const std::string email = testsupport::UniqueEmail("csrf");
  ASSERT_TRUE(Stack().VerifiedCustomer(email, kPassword).Contains("access_token"));
  const std::string login = json{{"email", email}, {"password", kPassword}}.dump();
  const std::string form = "email=" + email.substr(0, email.find('@')) + "%40x.test&password=" + kPassword;
  struct Case {
    std::string name;
    std::string origin;  // empty: none sent
    std::string contentType;
    std::string body;
    int status;  // 0: passed on to the handler
  };
  const std::vector<Case> cases = {
      {"cross-site form post", "https://evil.test", "application/x-www-form-urlencoded", form, 403},
      {"cross-site text/plain post", "https://evil.test", "text/plain", login, 403},
      {"foreign origin with json", "https://evil.test", "application/json", login, 403},
      {"a look-alike of the base address", "https://app.kelvra.test.evil.test", "application/json", login, 403},
      {"the base host on another scheme", "http://app.kelvra.test", "application/json", login, 403},
      {"the opaque origin", "null", "application/json", login, 403},
      {"form post without origin", "", "application/x-www-form-urlencoded", form, 415},
      {"text/plain post without origin", "", "text/plain", login, 415},
      {"own origin, form", "http://127.0.0.1", "application/x-www-form-urlencoded", form, 415},
      {"own origin", "http://127.0.0.1", "application/json", login, 0},
      {"own origin with its default port", "http://127.0.0.1:80", "application/json", login, 0},
      {"the base address's origin", "https://app.kelvra.test", "application/json", login, 0},
      {"the base address's origin, spelt otherwise", "HTTPS://App.Kelvra.Test:443", "application/json", login, 0},
      {"no origin", "", "application/json", login, 0},
  };
  for (const std::string route : {"/login", "/refresh", "/complete-registration"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route + ": " + c.name);
      HttpFields headers = {{"Content-Type", c.contentType}};
      if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
      const auto r = Stack().Request("POST", Path(route), headers, c.body);
      if (c.status == 403) {
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(BodyOf(r), json({{"error", "Forbidden"}}));
      } else if (c.status == 415) {
        EXPECT_EQ(r.status, 415) << r.body;
        EXPECT_EQ(BodyOf(r), json({{"error", "Unsupported Media Type"}}));
      } else if (route == "/login") {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(testsupport::SetCookies(r).size(), 3u);
        continue;
      } else if (route == "/refresh") {
        ExpectError(r, 400, "error.err_refresh_token_required");
      } else {
        ExpectError(r, 400, "error.err_token_required");
      }
      EXPECT_TRUE(testsupport::SetCookies(r).empty());
    }
  }
  // The back office's refresh: a bare POST with its cookie and neither body nor Content-Type.
  const CookieJar jar = Stack().VerifiedCustomer(testsupport::UniqueEmail("csrf-bo"), kPassword);
  HttpFields bare = WithCookies(jar);
  bare.emplace_back("Origin", "http://127.0.0.1");
  EXPECT_EQ(Stack().Request("POST", Path("/refresh"), bare).status, 200);
}

TEST_F(AuthEndpointsTest, RegistrationChecksInTheirOrder) {
  const std::string taken = testsupport::UniqueEmail("taken");
  ASSERT_FALSE(Stack().RegisterAndCatchToken(taken, kPassword).empty());
  const std::string fresh = testsupport::UniqueEmail("fresh");
  // Taking a json parameter lets each case pass a plain braced list of members and get the
  // serialized body back.
  auto body = [](json j) { return j.dump(); };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string key;
  };
  // The first body lacks both the last name and the e-mail and gets the error about names, which
  // shows that names are checked first. The weak password is confirmed correctly, so only its
  // weakness can be refused. Since every body with `fresh` is refused, the address stays free
  // throughout. The taken address must stay third, because cases[2] is sent again below.
  const std::vector<Case> cases = {
      {"no last name and no e-mail", body({{"first_name", "A"}, {"password", kPassword}}), 400,
       "error.err_first_last_name_required"},
      {"no password", body({{"first_name", "A"}, {"last_name", "B"}, {"email", fresh}}), 400,
       "error.err_email_password_required"},
      {"taken e-mail",
       body({{"first_name", "A"},
             {"last_name", "B"},
             {"email", taken},
             {"password", kPassword},
             {"confirm_password", kPassword}}),
       409, "error.err_email_exists"},
      {"passwords differ",
       body({{"first_name", "A"},
             {"last_name", "B"},
             {"email", fresh},
             {"password", kPassword},
             {"confirm_password", "Other-Pass-11"}}),
       400, "error.err_passwords_do_not_match"},
      {"weak password",
       body({{"first_name", "A"},
             {"last_name", "B"},
             {"email", fresh},
             {"password", "short"},
             {"confirm_password", "short"}}),
       400, "error.err_invalid_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Stack().PostJSON(Path("/register"), c.body), c.status, c.key);
  }
  // The message follows the request's language; the failure is logged with the error's own text.
  ExpectError(Stack().PostJSON(Path("/register") + "?lang_id=2", cases[2].body), 409, "error.err_email_exists", 2);
  EXPECT_TRUE(Stack().Server().WaitForStderr("Register error: email already exists"));
}

// What no column could hold is a bad request with its own message, in the request's language,
// and never reaches the database; a soft-deleted customer's address is as taken as any other.
TEST_F(AuthEndpointsTest, OversizedFieldsAreBadRequests) {
  const std::string deleted = testsupport::UniqueEmail("deleted");
  ASSERT_FALSE(Stack().RegisterAndCatchToken(deleted, kPassword).empty());
  ASSERT_TRUE(Stack().DB().Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE email = ?", {deleted}));
  const auto registration = [](const std::string& email, json changes) {
    json j = {{"first_name", "Ann"},           {"last_name", "Lee"}, {"email", email}, {"password", kPassword},
              {"confirm_password", kPassword}, {"lang", "en"}};
    if (changes.is_object()) j.update(changes);
    return j.dump();
  };
  const std::string over72 = "Aa1" + std::string(70, 'x');
  struct Case {
    std::string name;
    std::string route;
    std::string body;
    int status;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"first name of 101", "/register",
       registration(testsupport::UniqueEmail("long"), {{"first_name", std::string(101, 'a')}}), 400,
       "error.err_name_too_long"},
      {"last name of 101", "/register",
       registration(testsupport::UniqueEmail("long"), {{"last_name", std::string(101, 'a')}}), 400,
       "error.err_name_too_long"},
      {"lang of 11", "/register", registration(testsupport::UniqueEmail("long"), {{"lang", std::string(11, 'a')}}), 400,
       "error.err_lang_too_long"},
      {"address of 256", "/register", registration(std::string(249, 'a') + "@x.test", {}), 400,
       "error.err_email_too_long"},
      {"password of 73 bytes", "/register",
       registration(testsupport::UniqueEmail("long"), {{"password", over72}, {"confirm_password", over72}}), 400,
       "error.err_password_too_many_bytes"},
      {"soft-deleted address", "/register", registration(deleted, {}), 409, "error.err_email_exists"},
      {"log-in with an address of 256", "/login",
       json{{"email", std::string(249, 'a') + "@x.test"}, {"password", kPassword}}.dump(), 400,
       "error.err_email_too_long"},
      {"reset request for an address of 256", "/forgot-password",
       json{{"email", std::string(249, 'a') + "@x.test"}}.dump(), 400, "error.err_email_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Stack().PostJSON(Path(c.route), c.body), c.status, c.key);
  }
  ExpectError(Stack().PostJSON(Path("/register") + "?lang_id=2", cases[0].body), 400, "error.err_name_too_long", 2);
  // A form body can carry bytes that are not UTF-8.
  const auto form =
      Stack().Request("POST", Path("/register"), {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "first_name=Ann%FF&last_name=Lee&email=form%40x.test&password=" + std::string(kPassword) +
                          "&confirm_password=" + kPassword);
  ExpectError(form, 400, "error.err_invalid_body");
}

// The remaining one-field bodies and their refusals.
TEST_F(AuthEndpointsTest, TokenAndEmailBodiesAreChecked) {
  ExpectError(Stack().PostJSON(Path("/complete-registration"), "{}"), 400, "error.err_token_required");
  ExpectError(Stack().PostJSON(Path("/complete-registration"), json{{"token", "f00d"}}.dump()), 400,
              "error.err_invalid_verification_token");
  // No body at all fails to bind, while the "{}" above binds and is then found to lack its token;
  // hence the two different errors.
  ExpectError(Stack().Request("POST", Path("/complete-registration")), 400, "error.err_invalid_body");
  ExpectError(Stack().PostJSON(Path("/forgot-password"), "{}"), 400, "error.err_email_required");
  // The text is valid JSON but an array, so it cannot be bound to named fields.
  ExpectError(Stack().PostJSON(Path("/forgot-password"), "[1]"), 400, "error.err_invalid_body");
  ExpectError(Stack().PostJSON(Path("/reset-password"), json{{"token", "abc"}}.dump()), 400,
              "error.err_token_password_required");
  ExpectError(Stack().PostJSON(Path("/reset-password"), json{{"token", "abc"}, {"password", kPassword}}.dump()), 400,
              "error.err_invalid_reset_token");
}

// Addresses that are not one mailable `local@domain` are refused where a customer gives one to be
// written to; a log-in with one simply finds no account.
TEST_F(AuthEndpointsTest, AddressesThatCannotTakeMailAreRefused) {
  const std::string kNul("ann\0@x.test", 11);
  for (const std::string& email : {std::string("no-at-sign"), std::string("@x.test"), std::string("a@b, c@d.test"),
                                   std::string("ann\r\nBcc: eve@x.test"), kNul, std::string("ann@x")}) {
    SCOPED_TRACE(email);
    const json registration = {{"first_name", "Ann"},
                               {"last_name", "Lee"},
                               {"email", email},
                               {"password", kPassword},
                               {"confirm_password", kPassword}};
    ExpectError(Stack().PostJSON(Path("/register"), registration.dump()), 400, "error.err_invalid_email");
    ExpectError(Stack().PostJSON(Path("/forgot-password"), json{{"email", email}}.dump()), 400,
                "error.err_invalid_email");
    ExpectError(Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", kPassword}}.dump()), 401,
                "error.err_invalid_credentials");
  }
  ExpectError(Stack().PostJSON(Path("/forgot-password") + "?lang_id=2", json{{"email", "no-at-sign"}}.dump()), 400,
              "error.err_invalid_email", 2);
  auto rows = Stack().DB().Pool().QueryRow(
      "SELECT COUNT(*) FROM kelvra_customers WHERE email NOT LIKE '%_@_%._%' OR email LIKE '%,%'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Get<std::int64_t>(0).value(), 0);
}

// A `lang` that is no language code is the default language: nothing of it reaches the mailed
// link or the message's header, and none of it is stored.
TEST_F(AuthEndpointsTest, ALanguageThatIsNoCodeNeverReachesTheMail) {
  // At most 10 characters: longer ones are refused for the column.
  const std::string injected[] = {"en\r\nX: y", "pl\nBcc:e@t", "en/../../x", "e", std::string("pl\0", 3)};
  for (const std::string& lang : injected) {
    SCOPED_TRACE(testing::PrintToString(lang));
    const std::string email = testsupport::UniqueEmail("lang");
    const std::string token = Stack().RegisterAndCatchToken(email, kPassword, lang);
    ASSERT_FALSE(token.empty());
    const auto mails = Stack().MailsTo(email, 1);
    ASSERT_EQ(mails.size(), 1u);
    const auto& mail = mails.back();
    EXPECT_EQ(mail.message.find("X: y"), std::string::npos);
    EXPECT_EQ(mail.message.find("e@t"), std::string::npos);
    EXPECT_EQ(mail.message.find("/../"), std::string::npos);
    for (const auto& [name, value] : mail.mail.headers) {
      EXPECT_NE(name, "X");
      EXPECT_NE(name, "Bcc");
    }
    EXPECT_NE(mail.mail.body.find(std::string(AuthStack::kBaseURL) + "/en/verify-email?token=" + token),
              std::string::npos)
        << mail.mail.body;
    auto row = Stack().DB().Pool().QueryRow("SELECT lang FROM kelvra_customers WHERE email = ?", {email});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<std::string>(0).value(), "en");  // as for a registration without one
  }
}

// The middleware behind the public routes answers whatever they do not.
TEST_F(AuthEndpointsTest, GuardAnswersEveryOtherRequestUnderThePrefix) {
  // The list mixes public routes called with the wrong method, a route that does not exist, and
  // /me without a token. All get 401, so a caller without a token cannot tell them apart by a 404
  // or 405.
  for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/login"}, {"GET", "/logout"}, {"POST", "/google"}, {"GET", "/no-such-route"}, {"GET", "/me"}}) {
    SCOPED_TRACE(method + " " + route);
    const auto r = Stack().Request(method, Path(route));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", "authorization token required"}}));
  }
}

// Every cookie with its attributes, for "production" and for other environments (the word is
// matched without regard to case).
TEST_F(AuthEndpointsTest, CookieAttributesFollowTheEnvironment) {
  struct Expected {
    bool httpOnly;
    std::chrono::seconds lifetime;
  };
  const std::map<std::string, Expected> table = {
      {"access_token", {true, std::chrono::seconds(AuthStack::kJWTExpiration)}},
      {"refresh_token", {true, std::chrono::seconds(AuthStack::kRefreshExpiration)}},
      {"is_authenticated", {false, std::chrono::seconds(AuthStack::kJWTExpiration)}},
      {"oauth_state", {true, std::chrono::minutes(10)}},
  };
  const std::string email = testsupport::UniqueEmail("cookies");
  ASSERT_TRUE(Stack().VerifiedCustomer(email, kPassword).Contains("access_token"));

  for (const auto& [environment, secure] : std::vector<std::pair<std::string, bool>>{{"production", true},
                                                                                     {"Production", true},
                                                                                     {"PRODUCTION", true},
                                                                                     {"development", false},
                                                                                     {"staging", false}}) {
    SCOPED_TRACE(environment);
    const int port = testsupport::FreePort();
    std::string failure;
    auto server = Stack().StartServer(port, environment, &failure);
    ASSERT_TRUE(server) << failure;
    auto fetch = [port](const std::string& method, const std::string& target, const HttpFields& headers = {},
                        const std::string& body = {}) {
      return testsupport::Fetch(static_cast<std::uint16_t>(port), method, target, headers, body)
          .value_or(HttpResponse{});
    };
    const auto before = Clock::now();
    const auto login = fetch("POST", Path("/login"), {{"Content-Type", "application/json"}},
                             json{{"email", email}, {"password", kPassword}}.dump());
    const auto google = fetch("GET", Path("/google"));
    const auto after = Clock::now();
    ASSERT_EQ(login.status, 200) << login.body;
    ASSERT_EQ(google.status, 303);
    auto set = testsupport::SetCookies(login);
    const auto state = testsupport::FindSetCookie(google, "oauth_state");
    ASSERT_TRUE(state);
    set.push_back(*state);
    ASSERT_EQ(set.size(), 4u);
    // Set in this order: access_token, refresh_token, is_authenticated.
    EXPECT_EQ(set[0].name, "access_token");
    EXPECT_EQ(set[1].name, "refresh_token");
    EXPECT_EQ(set[2].name, "is_authenticated");

    const auto logout = fetch("POST", Path("/logout"));
    auto cleared = testsupport::SetCookies(logout);
    ASSERT_EQ(cleared.size(), 3u);

    for (const auto& c : set) {
      SCOPED_TRACE(c.raw);
      const Expected& want = table.at(c.name);
      EXPECT_FALSE(c.value.empty());
      EXPECT_EQ(c.Attr("path"), "/");
      EXPECT_FALSE(c.Has("domain"));
      EXPECT_FALSE(c.Has("max-age"));
      EXPECT_EQ(c.Attr("samesite"), "Lax");
      EXPECT_EQ(c.Has("httponly"), want.httpOnly);
      EXPECT_EQ(c.Has("secure"), secure);
      const auto expires = c.Expires();
      ASSERT_TRUE(expires);
      // HTTP dates have whole seconds.
      EXPECT_GE(*expires, before + want.lifetime - std::chrono::seconds(2));
      EXPECT_LE(*expires, after + want.lifetime + std::chrono::seconds(2));
    }
    for (const auto& c : cleared) {
      SCOPED_TRACE(c.raw);
      const Expected& want = table.at(c.name);
      EXPECT_EQ(c.value, "");
      EXPECT_EQ(c.Attr("path"), "/");
      EXPECT_FALSE(c.Has("domain"));
      EXPECT_FALSE(c.Has("max-age"));
      EXPECT_EQ(c.Attr("samesite"), "Lax");
      EXPECT_EQ(c.Has("httponly"), want.httpOnly);
      EXPECT_EQ(c.Has("secure"), secure);
      const auto expires = c.Expires();
      ASSERT_TRUE(expires);
      EXPECT_GE(*expires, before - std::chrono::hours(1) - std::chrono::seconds(2));
      EXPECT_LE(*expires, Clock::now() - std::chrono::hours(1) + std::chrono::seconds(2));
    }
  }
}

}  // namespace
