// The log-in's second step for an account with two-factor sign-in, through the real server and
// database: the mfa_token that a right password (or Google) earns instead of a session, codes from
// oathtool, recovery codes, replays, the token's five tries and lifetime.

#include "support/auth_server.h"
#include "support/command.h"
#include "support/http_client.h"
#include "support/judges.h"

#include "utils/i18n/i18n.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::CookieJar;
using testsupport::HttpFields;
using testsupport::HttpResponse;

// VerifiedCustomer creates the accounts with this password and FirstStep logs in with it, so both
// have to use the same constant.
constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr const char* kTotpKey = "totp-test-key-0123456789-abcdefghij";
const std::string kTotp = "/api/v1/restricted/account/totp";
const std::string kLogin = "/api/v1/public/auth/login";
const std::string kSecondStep = "/api/v1/public/auth/login/totp";

// Parsing runs with exceptions off: a body that is not JSON becomes a discarded value, so the
// comparison in ExpectError fails with a message instead of throwing.
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }
// Expected texts are looked up for language id 1, so the comparisons hold only while the server
// answers these requests in that language.
std::string Text(const std::string& key) { return utils::i18n::TForLang(1, key); }

// Seconds since the epoch, away from the end of a 30-second step (see account_totp_test).
std::int64_t SafeNow() {
  for (;;) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A code made now has at least three seconds left in its step. At 28 seconds into a step, for
    // example, the loop sleeps 2 seconds and reads the clock again, which lands in the next step.
    if (now % 30 < 27) return now;
    std::this_thread::sleep_for(std::chrono::seconds(30 - now % 30));
  }
}

// The offset counts whole 30-second steps from now: -1 gives the code of the step before, 1 that
// of the step to come. Only oathtool's idea of the time is shifted, never the server's.
std::string OathCode(const std::string& secret, int offset = 0) {
  const auto run = testsupport::RunCommand(
      {"oathtool", "--totp", "--base32", "--now=@" + std::to_string(SafeNow() + 30 * offset), secret});
  EXPECT_EQ(run.status, 0) << run.output;
  // Keeps the first line of the output, since the trailing newline would otherwise become part of
  // the code.
  return run.output.substr(0, run.output.find('\n'));
}

// The tests share one extra server, started with a TOTP key on top of the suite's stack. Each test
// makes its own customer under a unique email, so used codes and spent tokens do not carry over
// between tests.
class LoginTotpTest : public testsupport::AuthStackSuite {
 protected:
  static void TearDownTestSuite() {
    // The extra server was built from the stack, so it has to go before the base class tears the
    // stack down.
    server.reset();
    AuthStackSuite::TearDownTestSuite();
  }
  static const testsupport::ExtraServer& Server() {
    // Started by the first call and kept for the suite. A failed start is kept too, which is why
    // each test asserts Server() before using it.
    if (!server) {
      server = std::make_unique<testsupport::ExtraServer>(
          Stack(), std::map<std::string, std::string>{{"AUTH_TOTP_KEY", kTotpKey}});
    }
    return *server;
  }
  static HttpResponse Post(const std::string& path, const std::string& body, const CookieJar& jar = {}) {
    HttpFields headers;
    // An empty jar sends no Cookie header at all, rather than an empty one.
    if (const auto c = jar.Header(); !c.empty()) headers.emplace_back("Cookie", c);
    return Server().PostJSON(path, body, headers);
  }
  static void ExpectError(const HttpResponse& r, int status, const std::string& key) {
    EXPECT_EQ(r.status, status) << r.body;
    // Compares the whole body, so an extra field beside the error fails as well.
    EXPECT_EQ(BodyOf(r), json({{"error", Text(key)}})) << key;
  }
  // Enables two-factor sign-in for the jar's customer, with the code of the step before; the
  // secret and the recovery codes.
  static std::pair<std::string, std::vector<std::string>> Enable(const CookieJar& jar) {
    const auto setup = Post(kTotp + "/setup", "{}", jar);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_EQ(setup.status, 200) << setup.body;
    const std::string secret = BodyOf(setup).value("secret", "");
    // Using up the previous step's code leaves the current and the next one unused, so a test can
    // sign in at once without waiting for a new step.
    const auto enabled = Post(kTotp + "/enable", json{{"code", OathCode(secret, -1)}}.dump(), jar);
    EXPECT_EQ(enabled.status, 200) << enabled.body;
    return {secret, BodyOf(enabled).value("recovery_codes", std::vector<std::string>{})};
  }
  // The mfa_token of a right password; no cookie is set.
  static std::string FirstStep(const std::string& email) {
    const auto r = Post(kLogin, json{{"email", email}, {"password", kPassword}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.HasHeader("Set-Cookie")) << "no session before the second step";
    const json body = BodyOf(r);
    // Exactly mfa_required and mfa_token: an access token or user data next to them would be given
    // away before the second step.
    EXPECT_EQ(body.size(), 2U) << r.body;
    EXPECT_EQ(body.value("mfa_required", false), true);
    return body.value("mfa_token", "");
  }
  static void ExpectSignedIn(const HttpResponse& r, const std::string& email) {
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = BodyOf(r);
    EXPECT_FALSE(body.value("access_token", "").empty());
    EXPECT_EQ(body["user"]["email"], email);
    CookieJar jar;
    jar.Update(r);
    for (const char* name : {"access_token", "refresh_token", "is_authenticated"})
      EXPECT_TRUE(jar.Contains(name)) << name;
    // Calls a route with the cookies just received, so the session is shown to work and not merely
    // to have been set.
    EXPECT_EQ(Server().Request("GET", "/api/v1/public/auth/me", {{"Cookie", jar.Header()}}).status, 200);
  }

  static inline std::unique_ptr<testsupport::ExtraServer> server;
};

TEST_F(LoginTotpTest, ARightPasswordEarnsASecondStepThatACodeCompletesOnce) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  ASSERT_TRUE(Server()) << Server().Failure();
  const std::string email = testsupport::UniqueEmail("mfa-login");
  const CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const auto [secret, codes] = Enable(jar);
  ASSERT_EQ(codes.size(), 10U);

  // A wrong password stays what it was; the right one gets the second step.
  ExpectError(Post(kLogin, json{{"email", email}, {"password", "Wrong-Pass-1"}}.dump()), 401,
              "error.err_invalid_credentials");
  const std::string token = FirstStep(email);
  ASSERT_EQ(token.size(), 64U);

  // Collects the codes of the previous, current and next step, so that the guess below cannot be
  // right by chance. With at most three codes to avoid, the last digit climbs no further than '3'
  // and stays a digit.
  std::set<std::string> window;
  for (int offset = -1; offset <= 1; ++offset) window.insert(OathCode(secret, offset));
  std::string wrong = "000000";
  while (window.count(wrong) != 0) wrong[5]++;
  ExpectError(Post(kSecondStep, json{{"mfa_token", token}, {"code", wrong}}.dump()), 403,
              "error.err_invalid_totp_code");
  // The code that enabled it was used: a code counts once.
  ExpectError(Post(kSecondStep, json{{"mfa_token", token}, {"code", OathCode(secret, -1)}}.dump()), 403,
              "error.err_invalid_totp_code");
  // Kept in a variable because the same code is replayed below with another token.
  const std::string code = OathCode(secret, 0);
  // The token still works after two refusals: a wrong code costs a try, not the token.
  ExpectSignedIn(Post(kSecondStep, json{{"mfa_token", token}, {"code", code}}.dump()), email);
  // The next step's code is still unused, so the 401 is about the token, which the sign-in spent.
  ExpectError(Post(kSecondStep, json{{"mfa_token", token}, {"code", OathCode(secret, 1)}}.dump()), 401,
              "error.err_invalid_mfa_token");
  const std::string again = FirstStep(email);
  // A new token does not revive a used code: use is remembered across tokens. The refusal leaves
  // this token alive for the recovery code below.
  ExpectError(Post(kSecondStep, json{{"mfa_token", again}, {"code", code}}.dump()), 403, "error.err_invalid_totp_code");

  // A recovery code serves once, as typed.
  std::string typed = codes[3];
  // Drops the sixth character; the sign-in must succeed without it.
  typed.erase(5, 1);
  ExpectSignedIn(Post(kSecondStep, json{{"mfa_token", again}, {"recovery_code", typed}}.dump()), email);
  const std::string third = FirstStep(email);
  // The full spelling is refused too, so both forms count as the same recovery code.
  ExpectError(Post(kSecondStep, json{{"mfa_token", third}, {"recovery_code", codes[3]}}.dump()), 403,
              "error.err_invalid_totp_code");
  // A recovery code is also accepted in the code field, where a TOTP code normally goes.
  ExpectSignedIn(Post(kSecondStep, json{{"mfa_token", third}, {"code", codes[4]}}.dump()), email);
}

TEST_F(LoginTotpTest, TheTokenDiesAfterFiveWrongCodesAndRefusesWhatIsMalformed) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  ASSERT_TRUE(Server()) << Server().Failure();
  const std::string email = testsupport::UniqueEmail("mfa-tries");
  const CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const auto [secret, codes] = Enable(jar);
  const std::string token = FirstStep(email);
  for (int i = 0; i < 5; ++i) {
    // Letters can never match a real code, and they still count as tries.
    ExpectError(Post(kSecondStep, json{{"mfa_token", token}, {"code", "abcdef"}}.dump()), 403,
                "error.err_invalid_totp_code");
  }
  // Now even a right code gets 401 instead of 403: the token is refused, whatever comes with it.
  // The recovery code below fares the same.
  ExpectError(Post(kSecondStep, json{{"mfa_token", token}, {"code", OathCode(secret)}}.dump()), 401,
              "error.err_invalid_mfa_token");
  ExpectError(Post(kSecondStep, json{{"mfa_token", token}, {"recovery_code", codes[0]}}.dump()), 401,
              "error.err_invalid_mfa_token");

  // A fresh token for the malformed bodies that need a real one; the sign-in at the end shows that
  // they did not use it up.
  const std::string live = FirstStep(email);
  // Bodies of the wrong shape, with a wrong type or an unexpected field, get 400. Well-formed ones
  // whose token is absent, unknown or far too long get 401.
  const struct {
    std::string body;
    int status;
    const char* key;
  } cases[] = {
      {R"({"mfa_token":7,"code":"123456"})", 400, "error.err_invalid_body"},
      {json{{"mfa_token", live}, {"code", 123456}}.dump(), 400, "error.err_invalid_body"},
      {json{{"mfa_token", live}, {"password", "x"}}.dump(), 400, "error.err_invalid_body"},
      {R"(["mfa_token"])", 400, "error.err_invalid_body"},
      {R"({"code":"123456"})", 401, "error.err_invalid_mfa_token"},
      {json{{"mfa_token", std::string(64, 'a')}, {"code", "123456"}}.dump(), 401, "error.err_invalid_mfa_token"},
      {json{{"mfa_token", std::string(100000, 'a')}, {"code", "123456"}}.dump(), 401, "error.err_invalid_mfa_token"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that the 100000-character token does not flood a failure message.
    SCOPED_TRACE(c.body.substr(0, 80));
    ExpectError(Post(kSecondStep, c.body), c.status, c.key);
  }
  ExpectSignedIn(Post(kSecondStep, json{{"mfa_token", live}, {"code", OathCode(secret)}}.dump()), email);
}

TEST_F(LoginTotpTest, GoogleSignInEndsInTheSecondStepWithACookie) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  ASSERT_TRUE(Server()) << Server().Failure();
  const std::string email = testsupport::UniqueEmail("mfa-google");
  const testsupport::GoogleProfile profile{.id = "g-mfa-" + email,
                                           .email = email,
                                           .verifiedEmail = true,
                                           .name = "Gia Gomez",
                                           .givenName = "Gia",
                                           .familyName = "Gomez",
                                           .picture = ""};
  Stack().Google().Consent(profile);
  CookieJar first;
  // The first sign-in has no second factor yet, so it ends in a full session, which Enable needs
  // to turn the factor on.
  ASSERT_EQ(Stack().GoogleSignIn(&first).status, 303);
  ASSERT_TRUE(first.Contains("access_token"));
  const auto [secret, codes] = Enable(first);

  Stack().Google().Consent(profile);
  CookieJar jar;
  const auto callback = Stack().GoogleSignIn(&jar);
  EXPECT_EQ(callback.status, 303) << callback.body;
  // The callback answers with a redirect, so the token travels in a cookie and the browser is sent
  // to the page that asks for the code.
  EXPECT_EQ(callback.Header("Location"), std::string(testsupport::AuthStack::kBaseURL) + "/en/login/totp");
  EXPECT_FALSE(jar.Contains("access_token"));
  EXPECT_FALSE(jar.Contains("refresh_token"));
  const auto cookie = testsupport::FindSetCookie(callback, "mfa_token");
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value.size(), 64U);
  EXPECT_TRUE(cookie->Has("httponly"));
  ASSERT_TRUE(cookie->Expires());
  // The cookie may last five minutes at most; the extra second allows for rounding and the time
  // the request took.
  EXPECT_LE(*cookie->Expires(), std::chrono::system_clock::now() + std::chrono::minutes(5) + std::chrono::seconds(1));

  // The body names no mfa_token: the server has to take it from the jar's cookie.
  const auto done = Post(kSecondStep, json{{"code", OathCode(secret)}}.dump(), jar);
  ExpectSignedIn(done, email);
  const auto cleared = testsupport::FindSetCookie(done, "mfa_token");
  ASSERT_TRUE(cleared);
  // The finished sign-in sends the cookie again with an empty value, so the spent token does not
  // stay in the browser.
  EXPECT_EQ(cleared->value, "");
}

// Requests sent at once: one code signs in once, whatever the number of tokens it is tried with,
// and one token takes no more than five codes.
TEST_F(LoginTotpTest, RacingRequestsUseACodeOnceAndATokenFiveTimes) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  ASSERT_TRUE(Server()) << Server().Failure();
  const std::string email = testsupport::UniqueEmail("mfa-race");
  const CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const auto [secret, codes] = Enable(jar);
  constexpr int kRacers = 8;

  std::vector<std::string> tokens;
  // Each racer gets a token of its own, so the code is the only thing they compete for.
  for (int i = 0; i < kRacers; ++i) tokens.push_back(FirstStep(email));
  const std::string code = OathCode(secret, 0);
  // Sized up front, so each thread writes its own element and no lock is needed.
  std::vector<int> statuses(kRacers);
  {
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      racers.emplace_back([&, i] {
        statuses[i] = Post(kSecondStep, json{{"mfa_token", tokens[i]}, {"code", code}}.dump()).status;
      });
    }
    // Joining comes before the statuses are read, and a std::thread destroyed while still joinable
    // would end the process.
    for (auto& t : racers) t.join();
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // The losers get 403 and not 401: their tokens are still good, only the code is gone.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kRacers - 1);

  // This time all racers share one token and send a code that cannot be right, so the limit on
  // tries is what they compete for.
  const std::string token = FirstStep(email);
  {
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        statuses[i] = Post(kSecondStep, json{{"mfa_token", token}, {"code", "abcdef"}}.dump()).status;
      });
    }
    for (auto& t : racers) t.join();
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 5) << "five tries, however they arrive";
  // Of eight requests, five are counted as tries and the other three find the token dead.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), kRacers - 5);
}

}  // namespace
