// Google sign-in end to end: the server process follows the OAuth 2.0 authorisation-code flow
// against a stand-in for Google on loopback (consent, code exchange, user info), with the real
// database and an SMTP stand-in catching the administrator's notices.

#include "db/mariadb.h"
#include "repository/customer_repo.h"
#include "service/langsService/service.h"
#include "utils/i18n/i18n.h"

#include "support/auth_server.h"
#include "support/google_stand_in.h"

#include <async/run_sync.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::AuthStack;
using testsupport::CookieJar;
using testsupport::GoogleProfile;
using testsupport::HttpFields;
using testsupport::HttpResponse;
using Clock = std::chrono::system_clock;

constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr const char* kAuth = "/api/v1/public/auth";

std::string Path(const std::string& route) { return std::string(kAuth) + route; }
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }
std::string Text(const std::string& key) { return utils::i18n::TForLang(1, key); }

GoogleProfile Profile(const std::string& id, const std::string& email, bool verified = true) {
  return GoogleProfile{.id = id,
                       .email = email,
                       .verifiedEmail = verified,
                       .name = "Gia Gomez",
                       .givenName = "Gia",
                       .familyName = "Gomez",
                       .picture = "https://lh3.example/" + id + ".png"};
}

class GoogleSignInTest : public testsupport::AuthStackSuite {
 protected:
  static std::optional<model::Customer> Customer(const std::string& email) {
    auto found = async::RunSync(repository::CustomerRepo(db::RepoHandle(Stack().DB().Shared())).FirstByEmail(email));
    if (!found) return std::nullopt;
    return *found;
  }
  // Administrator notices that name `email`.
  static std::size_t NoticesAbout(const std::string& email) {
    std::size_t n = 0;
    for (const auto& m : Stack().MailsTo(AuthStack::kAdminEmail, 0)) {
      if (m.mail.body.find(email) != std::string::npos) ++n;
    }
    return n;
  }
  // Waits for the n-th notice about `email`.
  static std::size_t WaitForNotices(const std::string& email, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t got = NoticesAbout(email);
    while (got < n && std::chrono::steady_clock::now() < deadline) got = NoticesAbout(email);
    return got;
  }
  static HttpResponse SignIn(const GoogleProfile& p, CookieJar* jar) {
    Stack().Google().Consent(p);
    return Stack().GoogleSignIn(jar);
  }
  static void ExpectSignedInTo(const HttpResponse& r, const CookieJar& jar, const std::string& lang) {
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"), std::string(AuthStack::kBaseURL) + "/" + lang);
    for (const char* name : {"access_token", "refresh_token", "is_authenticated"}) {
      EXPECT_TRUE(jar.Contains(name)) << name;
    }
    EXPECT_FALSE(jar.Contains("oauth_state"));
  }
};

TEST_F(GoogleSignInTest, StartRedirectsToGoogleWithTheStateInACookie) {
  const auto r = Stack().Request("GET", Path("/google"));
  ASSERT_EQ(r.status, 303);
  const auto state = testsupport::FindSetCookie(r, "oauth_state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::regex_match(state->value, std::regex("[0-9a-f]{32}"))) << state->value;
  // Parameters in key order, each form-encoded; the default scopes joined by a space.
  const std::string callback =
      "http%3A%2F%2F127.0.0.1%3A" + std::to_string(Stack().Port()) + "%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2Fcallback";
  EXPECT_EQ(r.Header("Location"), Stack().Google().AuthURL() +
                                      "?access_type=online&client_id=kelvra-test-client.apps.example"
                                      "&redirect_uri=" +
                                      callback +
                                      "&response_type=code"
                                      "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
                                      "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile"
                                      "&state=" +
                                      state->value);
  // Each start has a state of its own.
  const auto again = testsupport::FindSetCookie(Stack().Request("GET", Path("/google")), "oauth_state");
  ASSERT_TRUE(again);
  EXPECT_NE(again->value, state->value);
}

// Without a client id Google would only show the customer its own error page: the server says why
// itself, in the customer's language, and starts no sign-in.
TEST_F(GoogleSignInTest, StartWithoutAClientIDIsAClearErrorNotARedirect) {
  testsupport::ExtraServer server(Stack(), {{"OAUTH_GOOGLE_CLIENT_ID", ""}});
  ASSERT_TRUE(server) << server.Failure();
  for (const std::uint64_t lang : {1U, 2U}) {
    SCOPED_TRACE(lang);
    const auto r = server.Request("GET", Path("/google?lang_id=" + std::to_string(lang)));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(BodyOf(r), (json{{"error", utils::i18n::TForLang(lang, "error.err_google_not_configured")}}));
    EXPECT_FALSE(r.HasHeader("Location"));
    EXPECT_FALSE(testsupport::FindSetCookie(r, "oauth_state"));
  }
}

TEST_F(GoogleSignInTest, NewAddressGetsAVerifiedGoogleAccount) {
  const std::string email = testsupport::UniqueEmail("newg");
  const std::size_t tokenCallsBefore = Stack().Google().TokenCalls().size();
  CookieJar jar;
  const auto r = SignIn(Profile("g-new-1", email), &jar);
  ExpectSignedInTo(r, jar, "en");
  // The callback clears the state it used.
  const auto cleared = testsupport::FindSetCookie(r, "oauth_state");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->value, "");
  ASSERT_TRUE(cleared->Expires());
  EXPECT_LT(*cleared->Expires(), Clock::now() - std::chrono::minutes(50));

  const auto c = Customer(email);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Provider, "google");
  EXPECT_EQ(c->ProviderID, "g-new-1");
  EXPECT_EQ(c->Password, "");
  EXPECT_EQ(c->Lang, "en");
  EXPECT_EQ(c->Role, "user");
  EXPECT_EQ(c->FirstName, "Gia");
  EXPECT_EQ(c->LastName, "Gomez");
  EXPECT_EQ(c->AvatarURL, "https://lh3.example/g-new-1.png");
  EXPECT_TRUE(c->IsActive);
  EXPECT_TRUE(c->EmailVerified);
  EXPECT_TRUE(c->LastLoginAt);
  EXPECT_EQ(WaitForNotices(email, 1), 1u);

  // The exchange: the code with the client's credentials in the form body, no Authorization.
  const auto calls = Stack().Google().TokenCalls();
  ASSERT_EQ(calls.size(), tokenCallsBefore + 1);
  const auto& call = calls.back();
  EXPECT_EQ(call.status, 200);
  EXPECT_TRUE(call.contentType.starts_with("application/x-www-form-urlencoded")) << call.contentType;
  EXPECT_EQ(call.authorization, "");
  EXPECT_EQ(call.form.at("grant_type"), "authorization_code");
  EXPECT_EQ(call.form.at("client_id"), AuthStack::kClientID);
  EXPECT_EQ(call.form.at("client_secret"), AuthStack::kClientSecret);
  EXPECT_EQ(call.form.at("redirect_uri"), Stack().CallbackURL());
  EXPECT_TRUE(call.form.at("code").starts_with("code-"));
  // The profile was fetched with the obtained token as a bearer token.
  const auto userInfo = Stack().Google().UserInfoAuthorizations();
  ASSERT_FALSE(userInfo.empty());
  EXPECT_TRUE(userInfo.back().starts_with("Bearer ya29.stand-in-")) << userInfo.back();

  // The cookies sign the browser in.
  const auto me = Stack().Request("GET", Path("/me"), {{"Cookie", jar.Header()}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(BodyOf(me)["user"]["email"], email);
  EXPECT_EQ(BodyOf(me)["user"]["username"], "");
}

// An address registered but never verified: Google's sign-in proves it, so the account is linked,
// verified and activated, and the administrator hears of it once. The password that whoever
// registered chose is not kept.
TEST_F(GoogleSignInTest, UnverifiedLocalAccountIsLinkedAndTheAdministratorToldOnce) {
  const std::string email = testsupport::UniqueEmail("link");
  ASSERT_FALSE(Stack().RegisterAndCatchToken(email, kPassword).empty());
  CookieJar jar;
  ExpectSignedInTo(SignIn(Profile("g-link-1", email), &jar), jar, "en");
  auto c = Customer(email);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Provider, "google");
  EXPECT_EQ(c->ProviderID, "g-link-1");
  EXPECT_TRUE(c->EmailVerified);
  EXPECT_TRUE(c->IsActive);
  EXPECT_EQ(c->FirstName, "Ann");  // names stay as registered
  EXPECT_EQ(c->LastName, "Lee");
  EXPECT_EQ(c->Password, "");
  EXPECT_EQ(WaitForNotices(email, 1), 1u);
  const auto login = Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", kPassword}}.dump());
  EXPECT_EQ(login.status, 401) << login.body;

  // Found by Google id from now on: only the avatar changes, and no further notice goes out.
  const int connections = Stack().Smtp().Connections();
  GoogleProfile later = Profile("g-link-1", email);
  later.picture = "https://lh3.example/new-face.png";
  later.givenName = "Other";
  CookieJar again;
  ExpectSignedInTo(SignIn(later, &again), again, "en");
  c = Customer(email);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AvatarURL, "https://lh3.example/new-face.png");
  EXPECT_EQ(c->FirstName, "Ann");
  EXPECT_EQ(Stack().Smtp().Connections(), connections);

  // The audit trail: one link, then two Google sign-ins, from the browser's address.
  auto events = Stack().DB().Pool().Query(
      "SELECT event, detail, ip FROM kelvra_auth_events WHERE customer_id = ? AND event IN "
      "('google_linked', 'sign_in_succeeded') ORDER BY id",
      {c->ID});
  ASSERT_TRUE(events);
  std::vector<std::string> seen;
  for (const auto& row : *events) {
    seen.push_back(row.Get<std::string>(0).value() + " " + row.Get<std::string>(1).value() + " " +
                   row.Get<std::string>(2).value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"google_linked unverified 127.0.0.1", "sign_in_succeeded google 127.0.0.1",
                                            "sign_in_succeeded google 127.0.0.1"}));
}

// A verified local account keeps its password when linked; no notice (it was verified before),
// and password resets no longer apply to it.
TEST_F(GoogleSignInTest, VerifiedLocalAccountKeepsItsPasswordWhenLinked) {
  const std::string email = testsupport::UniqueEmail("keep");
  ASSERT_TRUE(Stack().VerifiedCustomer(email, kPassword).Contains("access_token"));
  ASSERT_EQ(WaitForNotices(email, 1), 1u);  // from the completed registration
  const int connections = Stack().Smtp().Connections();
  CookieJar jar;
  ExpectSignedInTo(SignIn(Profile("g-keep-1", email), &jar), jar, "en");
  EXPECT_EQ(Stack().Smtp().Connections(), connections);
  const auto login = Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", kPassword}}.dump());
  EXPECT_EQ(login.status, 200) << login.body;
  const auto forgot = Stack().PostJSON(Path("/forgot-password"), json{{"email", email}}.dump());
  EXPECT_EQ(forgot.status, 200);
  EXPECT_EQ(Stack().Smtp().Connections(), connections);
}

TEST_F(GoogleSignInTest, SameAddressFromAnotherGoogleAccountIsRelinked) {
  const std::string email = testsupport::UniqueEmail("relink");
  CookieJar first;
  ExpectSignedInTo(SignIn(Profile("g-first", email), &first), first, "en");
  CookieJar second;
  ExpectSignedInTo(SignIn(Profile("g-second", email), &second), second, "en");
  const auto c = Customer(email);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ProviderID, "g-second");
  EXPECT_EQ(c->AvatarURL, "https://lh3.example/g-second.png");
}

TEST_F(GoogleSignInTest, RedirectFollowsTheCustomersLanguage) {
  const std::string email = testsupport::UniqueEmail("polish");
  ASSERT_TRUE(Stack().VerifiedCustomer(email, kPassword, "pl").Contains("access_token"));
  CookieJar jar;
  ExpectSignedInTo(SignIn(Profile("g-pl", email), &jar), jar, "pl");
}

// A deactivated customer gets no sign-in through Google, whether found by Google id or by
// e-mail, and linking does not activate it again.
TEST_F(GoogleSignInTest, InactiveCustomersAreRefusedHoweverFound) {
  const std::string linked = testsupport::UniqueEmail("inactive-linked");
  ASSERT_TRUE(Stack().VerifiedCustomer(linked, kPassword).Contains("access_token"));
  CookieJar jar;
  ExpectSignedInTo(SignIn(Profile("g-inactive-1", linked), &jar), jar, "en");
  const std::string local = testsupport::UniqueEmail("inactive-local");
  ASSERT_FALSE(Stack().RegisterAndCatchToken(local, kPassword).empty());
  for (const auto& email : {linked, local}) {
    ASSERT_TRUE(Stack().DB().Pool().Exec("UPDATE kelvra_customers SET is_active = FALSE WHERE email = ?", {email}));
  }

  struct Case {
    const char* name;
    GoogleProfile profile;
    std::string email;
  };
  const std::vector<Case> cases = {
      {"found by Google id", Profile("g-inactive-1", linked), linked},
      {"found by e-mail with another id", Profile("g-inactive-2", linked), linked},
      {"unverified local account found by e-mail", Profile("g-inactive-3", local), local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Customer(c.email);
    ASSERT_TRUE(before);
    CookieJar refused;
    const auto r = SignIn(c.profile, &refused);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text("error.err_user_inactive")}}));
    for (const char* name : {"access_token", "refresh_token", "is_authenticated"}) {
      EXPECT_FALSE(testsupport::FindSetCookie(r, name)) << name;
    }
    const auto after = Customer(c.email);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->IsActive);
    EXPECT_EQ(after->Provider, before->Provider);
    EXPECT_EQ(after->ProviderID, before->ProviderID);
    EXPECT_EQ(after->EmailVerified, before->EmailVerified);
    EXPECT_EQ(after->Password, before->Password);
    EXPECT_EQ(after->LastLoginAt, before->LastLoginAt);
  }
}

// Google's address finds an account in the same normal form as a typed one: blanks around it and
// ASCII case do not matter, any other difference (an accent) makes it another address.
TEST_F(GoogleSignInTest, AddressesMatchExactlyInNormalForm) {
  const std::string email = testsupport::UniqueEmail("exactg");
  ASSERT_TRUE(Stack().VerifiedCustomer(email, kPassword).Contains("access_token"));
  const auto original = Customer(email);
  ASSERT_TRUE(original);

  std::string upper = email;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  CookieJar jar;
  ExpectSignedInTo(SignIn(Profile("g-exact-1", " " + upper + " "), &jar), jar, "en");
  auto linked = Customer(email);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->ID, original->ID);
  EXPECT_EQ(linked->ProviderID, "g-exact-1");

  // An upper-case E with an acute accent for the first letter: another address.
  const std::string accented = "\xc3\x89" + email.substr(1);
  CookieJar other;
  ExpectSignedInTo(SignIn(Profile("g-exact-2", accented), &other), other, "en");
  const auto created = Customer(accented);
  ASSERT_TRUE(created);
  EXPECT_NE(created->ID, original->ID);
  linked = Customer(email);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->ProviderID, "g-exact-1");
}

// Profiles that do not sign anyone in: nothing is created, no sign-in cookie is set.
TEST_F(GoogleSignInTest, UnverifiedOrUnreadableProfilesAreRefused) {
  struct Case {
    std::string name;
    int status;
    std::string body;  // the user-info reply
    int want;
    std::string key;
  };
  const std::string email = testsupport::UniqueEmail("refused");
  const std::vector<Case> cases = {
      {"verified_email false", 200, Profile("g-unverified", email, false).ToJSON(), 400,
       "error.err_email_not_verified"},
      {"error reply that is JSON", 401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})", 400,
       "error.err_email_not_verified"},
      {"reply that is not JSON", 200, "<html>oops</html>", 500, "error.err_internal_server_error"},
      {"member of another type", 200, R"({"id":"g-x","email":")" + email + R"(","verified_email":"yes"})", 500,
       "error.err_internal_server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack().Google().ConsentWithUserInfo(c.status, c.body);
    CookieJar jar;
    const auto r = Stack().GoogleSignIn(&jar);
    EXPECT_EQ(r.status, c.want) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text(c.key)}}));
    EXPECT_FALSE(jar.Contains("access_token"));
    EXPECT_FALSE(jar.Contains("oauth_state"));  // cleared before the exchange
    EXPECT_FALSE(Customer(email));
  }
  EXPECT_TRUE(Stack().Server().WaitForStderr("Google OAuth callback error: email not verified"));
  EXPECT_TRUE(Stack().Server().WaitForStderr("Google OAuth callback error: failed to fetch user info:"));
}

// A code that Google refuses (here: used twice) is an internal error; the log names the step but
// never the client secret or a token.
TEST_F(GoogleSignInTest, RefusedCodeExchangeAnswers500) {
  const std::string email = testsupport::UniqueEmail("replay");
  Stack().Google().Consent(Profile("g-replay", email));
  const auto start = Stack().Request("GET", Path("/google"));
  const auto state = testsupport::FindSetCookie(start, "oauth_state");
  ASSERT_TRUE(state);
  const auto consent = testsupport::Fetch(static_cast<std::uint16_t>(Stack().Google().Port()), "GET",
                                          testsupport::TargetOf(start.Header("Location")));
  ASSERT_TRUE(consent);
  const std::string callback = testsupport::TargetOf(consent->Header("Location"));
  const HttpFields cookie = {{"Cookie", "oauth_state=" + state->value}};
  const auto first = Stack().Request("GET", callback, cookie);
  ASSERT_EQ(first.status, 303) << first.body;
  const auto replay = Stack().Request("GET", callback, cookie);
  EXPECT_EQ(replay.status, 500);
  EXPECT_EQ(BodyOf(replay), json({{"error", Text("error.err_internal_server_error")}}));
  EXPECT_FALSE(testsupport::FindSetCookie(replay, "access_token"));
  ASSERT_TRUE(Stack().Server().WaitForStderr(
      "Google OAuth callback error: failed to exchange code: token endpoint answered 400 (invalid_grant)"));
  const std::string log = Stack().Server().Stderr() + Stack().Server().Stdout();
  EXPECT_EQ(log.find(AuthStack::kClientSecret), std::string::npos);
  EXPECT_EQ(log.find("ya29.stand-in-"), std::string::npos);
}

// The state must come back exactly as the cookie holds it; otherwise nothing changes.
TEST_F(GoogleSignInTest, StateMismatchIsRefusedWithoutTouchingCookies) {
  const std::size_t tokenCalls = Stack().Google().TokenCalls().size();
  struct Case {
    std::string cookie;
    std::string query;
  };
  for (const auto& c : std::vector<Case>{
           {"oauth_state=0123456789abcdef0123456789abcdef", "state=0123456789abcdef0123456789abcdee&code=x"},
           {"", "state=0123456789abcdef0123456789abcdef&code=x"},
           {"oauth_state=0123456789abcdef0123456789abcdef", "code=x"},
           {"", "code=x"},
           {"oauth_state=abc", "state=ABC&code=x"}}) {
    SCOPED_TRACE(c.cookie + " " + c.query);
    HttpFields headers;
    if (!c.cookie.empty()) headers.emplace_back("Cookie", c.cookie);
    const auto r = Stack().Request("GET", Path("/google/callback") + "?" + c.query, headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(BodyOf(r), json({{"error", Text("error.err_invalid_token")}}));
    EXPECT_TRUE(testsupport::SetCookies(r).empty());
  }
  EXPECT_EQ(Stack().Google().TokenCalls().size(), tokenCalls);
}

// The user said no at Google: back without a code. The state is used up all the same.
TEST_F(GoogleSignInTest, MissingCodeIsRefusedAndTheStateCleared) {
  Stack().Google().Consent(std::nullopt);
  CookieJar jar;
  const auto r = Stack().GoogleSignIn(&jar);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(BodyOf(r), json({{"error", Text("error.err_invalid_body")}}));
  const auto cookies = testsupport::SetCookies(r);
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "oauth_state");
  EXPECT_EQ(cookies[0].value, "");
  EXPECT_FALSE(jar.Contains("oauth_state"));
}

}  // namespace
