// Two-factor sign-in of the customer's own account through the real server and database: setup,
// enabling with a code, recovery codes, disabling. oathtool, not our code, makes the codes.

#include "support/auth_server.h"
#include "support/command.h"
#include "support/http_client.h"
#include "support/judges.h"

#include "utils/i18n/i18n.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::CookieJar;
using testsupport::HttpFields;
using testsupport::HttpResponse;

constexpr const char* kPassword = "Sturdy-Pass-42";
// Only the extra servers get this key. The suite's own server runs without it, and
// IsUnavailableWithoutItsKey depends on that.
constexpr const char* kTotpKey = "totp-test-key-0123456789-abcdefghij";
// The space is deliberate: the otpauth address checked below must carry it as %20.
constexpr const char* kAppName = "Kelvra Test";
const std::string kTotp = "/api/v1/restricted/account/totp";

// Parsing with exceptions off turns a malformed body into a discarded value, so a comparison fails
// as an ordinary expectation instead of throwing.
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }
// Expected messages come from the same catalogue the server answers from, so the tests name error
// keys and survive a change of wording.
std::string Text(const std::string& key) { return utils::i18n::TForLang(1, key); }

// Seconds since the epoch, away from the end of a 30-second step, so that the server still sees
// the step a code was made for as the current one or its neighbour.
std::int64_t SafeNow() {
  using std::chrono::system_clock;
  for (;;) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    // At 1000 the remainder is 10 and the time is returned; at 1018 it is 28, so the loop sleeps 2
    // seconds to 1020, where a new step begins. A returned time therefore has more than 3 seconds
    // of its step left for the request to arrive.
    if (now % 30 < 27) return now;
    std::this_thread::sleep_for(std::chrono::seconds(30 - now % 30));
  }
}

// oathtool's code of `secret` (base32) for the step `offset` steps from now.
std::string OathCode(const std::string& secret, int offset = 0) {
  // The clock is handed to oathtool explicitly, so an offset moves it by whole steps: from 1000,
  // offset -1 asks for the code at 970, which lies in the step before.
  const auto run = testsupport::RunCommand(
      {"oathtool", "--totp", "--base32", "--now=@" + std::to_string(SafeNow() + 30 * offset), secret});
  EXPECT_EQ(run.status, 0) << run.output;
  // Drops the trailing newline; output without one is kept whole.
  return run.output.substr(0, run.output.find('\n'));
}

// Customers sign in at the suite's server, and their cookies are then used on extra servers that
// share its database but run with other settings. Codes are spent as a test proceeds, so the order
// of calls within a test matters: a step that has been accepted once cannot be used again for the
// same secret.
class AccountTotpTest : public testsupport::AuthStackSuite {
 protected:
  static void TearDownTestSuite() {
    // The extra server was built on the suite's stack and database, so it has to go before the
    // base class takes those down.
    server.reset();
    AuthStackSuite::TearDownTestSuite();
  }
  // A server on the suite's database with AUTH_TOTP_KEY set.
  static const testsupport::ExtraServer& Server() {
    // Started on first use and then shared, so tests that never call this pay nothing. A server
    // that failed to start is kept as well, which is why tests assert on Server() before relying
    // on it.
    if (!server) {
      server = std::make_unique<testsupport::ExtraServer>(
          Stack(), std::map<std::string, std::string>{{"AUTH_TOTP_KEY", kTotpKey}, {"APP_NAME", kAppName}});
    }
    return *server;
  }
  static HttpResponse Call(const CookieJar& jar, const std::string& method, const std::string& path,
                           const std::string& body = "{}") {
    HttpFields headers{{"Cookie", jar.Header()}};
    // An empty body, as passed for GET, goes out without a content type; the default "{}" is sent
    // as JSON.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Server().Request(method, path, headers, body);
  }
  static void ExpectError(const HttpResponse& r, int status, const std::string& key) {
    EXPECT_EQ(r.status, status) << r.body;
    // The whole body is compared, so an additional field beside the error fails too.
    EXPECT_EQ(BodyOf(r), json({{"error", Text(key)}})) << key;
  }
  static std::int64_t Count(const std::string& sqlText, std::uint64_t id) {
    auto row = Stack().DB().Pool().QueryRow(sqlText, {id});
    // A failed query gives -1, which no real count can equal, so an expectation of 0 cannot pass
    // by accident.
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  static std::uint64_t IdOf(const std::string& email) {
    auto row = Stack().DB().Pool().QueryRow("SELECT id FROM kelvra_customers WHERE email = ?", {email});
    return row ? row->Get<std::uint64_t>(0).value() : 0;
  }
  // Sets up and enables; the secret and the recovery codes.
  static std::pair<std::string, std::vector<std::string>> Enable(const CookieJar& jar) {
    const auto setup = Call(jar, "POST", kTotp + "/setup");
    EXPECT_EQ(setup.status, 200) << setup.body;
    const std::string secret = BodyOf(setup).value("secret", "");
    // Enabling with the previous step's code leaves the current step unspent for whatever the test
    // does next.
    const auto enabled = Call(jar, "POST", kTotp + "/enable", json{{"code", OathCode(secret, -1)}}.dump());
    EXPECT_EQ(enabled.status, 200) << enabled.body;
    return {secret, BodyOf(enabled).value("recovery_codes", std::vector<std::string>{})};
  }

  static inline std::unique_ptr<testsupport::ExtraServer> server;
};

TEST_F(AccountTotpTest, IsUnavailableWithoutItsKey) {
  const CookieJar jar = Stack().VerifiedCustomer(testsupport::UniqueEmail("totp-nokey"), kPassword);
  const auto r =
      Stack().Request("POST", kTotp + "/setup", {{"Cookie", jar.Header()}, {"Content-Type", "application/json"}}, "{}");
  ExpectError(r, 503, "error.err_totp_unavailable");
  // The status route still answers without the key and reports the feature as off.
  const auto status = Stack().Request("GET", kTotp, {{"Cookie", jar.Header()}});
  EXPECT_EQ(BodyOf(status), json({{"enabled", false}, {"recovery_codes_left", 0}}));
}

TEST_F(AccountTotpTest, SetupEnableRecoveryCodesAndDisable) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  ASSERT_TRUE(Server()) << Server().Failure();
  const std::string email = testsupport::UniqueEmail("totp-enrol");
  const CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);

  EXPECT_EQ(BodyOf(Call(jar, "GET", kTotp, "")), json({{"enabled", false}, {"recovery_codes_left", 0}}));
  // With no setup there is no secret to check against, so the answer is 409 and not the 403 of a
  // wrong code.
  ExpectError(Call(jar, "POST", kTotp + "/enable", json{{"code", "123456"}}.dump()), 409, "error.err_totp_not_set_up");

  const auto first = Call(jar, "POST", kTotp + "/setup");
  ASSERT_EQ(first.status, 200) << first.body;
  // Kept to show further down that a code of the replaced secret no longer enables anything.
  const std::string replaced = BodyOf(first)["secret"];
  const auto setup = Call(jar, "POST", kTotp + "/setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(setup.Header("Cache-Control"), "no-store");
  const json shown = BodyOf(setup);
  const std::string secret = shown["secret"];
  // 32 base32 characters of 5 bits each make a 160-bit secret.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
  EXPECT_NE(secret, replaced) << "a new setup replaces an unconfirmed one";
  std::string account = email;
  account.replace(account.find('@'), 1, "@");
  EXPECT_EQ(shown["otpauth_uri"],
            "otpauth://totp/Kelvra%20Test:" + account + "?secret=" + secret + "&issuer=Kelvra%20Test");
  EXPECT_TRUE(shown["qr_svg"].get<std::string>().starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  auto stored = Stack().DB().Pool().QueryRow("SELECT secret FROM kelvra_totp WHERE customer_id = ?", {id});
  ASSERT_TRUE(stored);
  // Read straight from the table, because the API would not show what form the secret is stored
  // in.
  const std::string sealed = stored->Get<std::string>(0).value();
  EXPECT_TRUE(sealed.starts_with("sealed-v1:")) << "the secret is stored sealed";
  EXPECT_EQ(sealed.find(secret), std::string::npos);

  // Wrong codes, each counted like a wrong password; the replaced secret's code is one of them.
  std::set<std::string> window;
  // Collects the codes of the previous, current and next step, those the server may accept now, so
  // that no supposedly wrong code is right by chance.
  for (int offset = -1; offset <= 1; ++offset) window.insert(OathCode(secret, offset));
  // The window holds at most three codes, so the last digit is raised at most to 3 and the result
  // remains six digits.
  std::string wrong = "000000";
  while (window.count(wrong) != 0) wrong[5]++;
  for (const std::string& code : {wrong, std::string("12345"), std::string("abcdef"), OathCode(replaced)}) {
    // The replaced secret's code could coincide with a valid one; it is then skipped, since it
    // would really enable.
    if (window.count(code) != 0) continue;
    SCOPED_TRACE(code);
    ExpectError(Call(jar, "POST", kTotp + "/enable", json{{"code", code}}.dump()), 403, "error.err_invalid_totp_code");
  }
  // A number in place of a string is a malformed body, answered 400 before it is judged as a code.
  ExpectError(Call(jar, "POST", kTotp + "/enable", R"({"code":123456})"), 400, "error.err_invalid_body");
  EXPECT_EQ(BodyOf(Call(jar, "GET", kTotp, ""))["enabled"], false);

  // Spends the previous step only; the current one is needed for the new recovery codes below.
  const auto enabled = Call(jar, "POST", kTotp + "/enable", json{{"code", OathCode(secret, -1)}}.dump());
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(enabled.Header("Cache-Control"), "no-store");
  const std::vector<std::string> codes = BodyOf(enabled)["recovery_codes"];
  ASSERT_EQ(codes.size(), 10U);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10U);
  for (const std::string& code : codes)
    EXPECT_TRUE(std::regex_match(code, std::regex("[a-z2-7]{5}-[a-z2-7]{5}"))) << code;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_totp_recovery_codes WHERE customer_id = ?", id), 10);
  for (const std::string& code : codes) {
    // Searches for the first group of five alone, so a code stored without its hyphen would be
    // found too.
    auto row = Stack().DB().Pool().QueryRow("SELECT COUNT(*) FROM kelvra_totp_recovery_codes WHERE code_hash LIKE ?",
                                            {"%" + code.substr(0, 5) + "%"});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Get<std::int64_t>(0).value(), 0) << "stored as digests only";
  }
  EXPECT_EQ(BodyOf(Call(jar, "GET", kTotp, "")), json({{"enabled", true}, {"recovery_codes_left", 10}}));
  // Once enabled, a setup is refused, so a working secret cannot be swapped by calling it again.
  ExpectError(Call(jar, "POST", kTotp + "/setup"), 409, "error.err_totp_already_enabled");
  // This refusal must not spend the current step, because the same step's code has to succeed for
  // the renewal below.
  ExpectError(Call(jar, "POST", kTotp + "/enable", json{{"code", OathCode(secret)}}.dump()), 409,
              "error.err_totp_already_enabled");

  // New recovery codes take the authenticator's code (each step once), never a recovery code.
  ExpectError(Call(jar, "POST", kTotp + "/recovery-codes", json{{"code", codes[0]}}.dump()), 403,
              "error.err_invalid_totp_code");
  // The code that enabling already used: still inside the time window, but refused as a repeat.
  ExpectError(Call(jar, "POST", kTotp + "/recovery-codes", json{{"code", OathCode(secret, -1)}}.dump()), 403,
              "error.err_invalid_totp_code");
  const auto renewed = Call(jar, "POST", kTotp + "/recovery-codes", json{{"code", OathCode(secret, 0)}}.dump());
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::vector<std::string> fresh = BodyOf(renewed)["recovery_codes"];
  ASSERT_EQ(fresh.size(), 10U);
  // Ten and not twenty: the new set replaces the old one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_totp_recovery_codes WHERE customer_id = ?", id), 10);

  // Disabling needs the password and a code; an old recovery code is void, a fresh one serves once.
  ExpectError(
      Call(jar, "POST", kTotp + "/disable", json{{"current_password", "wrong-pass-1"}, {"code", fresh[0]}}.dump()), 403,
      "error.err_wrong_current_password");
  // codes[1] was never used; it fails because the renewal voided its whole set.
  ExpectError(Call(jar, "POST", kTotp + "/disable", json{{"current_password", kPassword}, {"code", codes[1]}}.dump()),
              403, "error.err_invalid_totp_code");
  ExpectError(Call(jar, "POST", kTotp + "/disable", json{{"current_password", kPassword}, {"code", ""}}.dump()), 403,
              "error.err_invalid_totp_code");
  EXPECT_EQ(BodyOf(Call(jar, "GET", kTotp, ""))["enabled"], true);
  // fresh[0] was already sent with a wrong password and must still work, so that failure did not
  // use it up. Typing it in capitals shows that case is ignored.
  std::string typed = fresh[0];
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto disabled =
      Call(jar, "POST", kTotp + "/disable", json{{"current_password", kPassword}, {"code", typed}}.dump());
  EXPECT_EQ(disabled.status, 204) << disabled.body;
  EXPECT_EQ(BodyOf(Call(jar, "GET", kTotp, "")), json({{"enabled", false}, {"recovery_codes_left", 0}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_totp_recovery_codes WHERE customer_id = ?", id), 0);
  // Even an unused recovery code gets 409 here, as nothing is left to disable.
  ExpectError(Call(jar, "POST", kTotp + "/disable", json{{"current_password", kPassword}, {"code", fresh[1]}}.dump()),
              409, "error.err_totp_not_enabled");
}

TEST_F(AccountTotpTest, WrongCodesCountAgainstTheLogInLimit) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  const std::string email = testsupport::UniqueEmail("totp-limit");
  const CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  // The limit per client is set far out of reach, so the 429 below can only come from the log-in
  // limit of 3.
  testsupport::ExtraServer strict(
      Stack(), {{"AUTH_TOTP_KEY", kTotpKey}, {"AUTH_LOGIN_MAX_FAILURES", "3"}, {"AUTH_CLIENT_MAX_FAILURES", "100000"}});
  ASSERT_TRUE(strict) << strict.Failure();
  const HttpFields headers{{"Cookie", jar.Header()}, {"Content-Type", "application/json"}};
  const auto setup = strict.Request("POST", kTotp + "/setup", headers, "{}");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = BodyOf(setup)["secret"];
  // As with passwords: the limit's failures are answered, the one beyond them is refused.
  for (int i = 0; i < 4; ++i) {
    const auto r = strict.Request("POST", kTotp + "/enable", headers, R"({"code":"abcdef"})");
    // Attempts 0, 1 and 2 are answered 403 and attempt 3 gets 429.
    EXPECT_EQ(r.status, i < 3 ? 403 : 429) << i << r.body;
  }
  const auto locked = strict.Request("POST", kTotp + "/enable", headers, json{{"code", OathCode(secret)}}.dump());
  EXPECT_EQ(locked.status, 429) << "the right code is refused while the pair is locked";
  EXPECT_FALSE(locked.Header("Retry-After").empty());
}

TEST_F(AccountTotpTest, AdministratorsWithoutItAreRefusedTheAdminRoutesWhenRequired) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  const std::string email = testsupport::UniqueEmail("totp-admin");
  const CookieJar admin = Stack().VerifiedCustomer(email, kPassword);
  // The role changes after the sign-in, so the cookies already held must count as an
  // administrator's: the server has to go by the current role, not the one at sign-in.
  ASSERT_TRUE(Stack().DB().Pool().Exec("UPDATE kelvra_customers SET role = 'admin' WHERE email = ?", {email}));
  const CookieJar customer = Stack().VerifiedCustomer(testsupport::UniqueEmail("totp-plain"), kPassword);
  testsupport::ExtraServer strict(Stack(), {{"AUTH_TOTP_KEY", kTotpKey}, {"AUTH_ADMIN_REQUIRE_TOTP", "true"}});
  ASSERT_TRUE(strict) << strict.Failure();
  const std::string list = "/api/v1/restricted/admin/customers";
  // Generic over the server, because the suite's stack and an extra server are different types.
  const auto get = [&](const auto& server, const CookieJar& jar) {
    return server.Request("GET", list, {{"Cookie", jar.Header()}});
  };

  EXPECT_EQ(get(Stack(), admin).status, 200) << "off by default";
  ExpectError(get(strict, admin), 403, "error.err_totp_required");
  // A plain customer has no second factor either, yet is told about the missing role, so the role
  // is judged first.
  ExpectError(get(strict, customer), 403, "error.err_admin_required");
  const HttpFields headers{{"Cookie", admin.Header()}, {"Content-Type", "application/json"}};
  // The account routes must stay open to a refused administrator, or there would be no way to
  // enrol.
  const auto setup = strict.Request("POST", kTotp + "/setup", headers, "{}");
  ASSERT_EQ(setup.status, 200) << "the account stays open: " << setup.body;
  // A setup that is not yet confirmed with a code does not satisfy the requirement.
  ExpectError(get(strict, admin), 403, "error.err_totp_required");
  const std::string secret = BodyOf(setup)["secret"];
  ASSERT_EQ(strict.Request("POST", kTotp + "/enable", headers, json{{"code", OathCode(secret)}}.dump()).status, 200);
  // The same cookies now pass, without a new sign-in.
  EXPECT_EQ(get(strict, admin).status, 200);
}

TEST_F(AccountTotpTest, ADeletedAccountKeepsNoSecretNorRecoveryCodes) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool);
  ASSERT_TRUE(Server()) << Server().Failure();
  const std::string email = testsupport::UniqueEmail("totp-delete");
  const CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);
  const auto [secret, codes] = Enable(jar);
  ASSERT_EQ(codes.size(), 10U);
  // Proves the row exists before the deletion; otherwise the zero afterwards would show nothing.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM kelvra_totp WHERE customer_id = ?", id), 1);
  // The password alone is enough to delete the account, even with two-factor sign-in enabled.
  const auto deleted = Call(jar, "DELETE", "/api/v1/restricted/account", json{{"current_password", kPassword}}.dump());
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_totp WHERE customer_id = ?", id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_totp_recovery_codes WHERE customer_id = ?", id), 0);
}

}  // namespace
