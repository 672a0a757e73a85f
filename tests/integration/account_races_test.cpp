// The customer's own account flows racing each other through the real server and database, the
// requests released together and staggered a little differently each round: two address changes
// to one address, a password change against a reset, a deletion against a refresh and a sign-in,
// and two last administrators deleting themselves.

#include "service/authService/password.h"
#include "service/authService/tokens.h"
#include "utils/i18n/i18n.h"

#include "support/auth_env.h"
#include "support/auth_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace auth = service::authService;
using nlohmann::json;
using testsupport::HttpFields;
using testsupport::HttpResponse;

constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr const char* kNewPassword = "Another-Pass-77";
constexpr int kRounds = 6;
const std::string kAccount = "/api/v1/restricted/account";

std::string Auth(const std::string& route) { return "/api/v1/public/auth" + route; }
std::string Text(const std::string& key) { return utils::i18n::TForLang(1, key); }
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

// Runs every call on a thread of its own, all released at once; the replies in call order.
std::vector<HttpResponse> Together(const std::vector<std::function<HttpResponse()>>& calls) {
  std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<HttpResponse> replies(calls.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = calls[i]();
    });
  }
  for (auto& t : threads) t.join();
  return replies;
}

// A pause of a few milliseconds that differs from round to round.
void Stagger(int round) { std::this_thread::sleep_for(std::chrono::milliseconds(12 * (round % 5))); }

class AccountRacesTest : public testsupport::AuthStackSuite {
 protected:
  // A verified local customer with kPassword and a pending reset token, inserted directly so that
  // a round costs no mail.
  static std::uint64_t Customer(const std::string& email, const std::string& role, const std::string& reset = {}) {
    static const std::string kHash = auth::HashPassword(kPassword).value();
    auto inserted = Stack().DB().Pool().Exec(
        "INSERT INTO kelvra_customers (email, password, first_name, last_name, role, provider, is_active, "
        "email_verified, password_reset_token, password_reset_expires, lang, created_at, updated_at) "
        "VALUES (?, ?, 'Ann', 'Lee', ?, 'local', TRUE, TRUE, ?, NOW(3) + INTERVAL 1 HOUR, 'en', NOW(3), NOW(3))",
        {email, kHash, role, reset.empty() ? std::string() : auth::hashToken(reset)});
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().Text());
    return inserted ? inserted->lastInsertId : 0;
  }
  // The cookie header of a fresh sign-in.
  static std::string SignIn(const std::string& email, const std::string& password = kPassword) {
    testsupport::CookieJar jar;
    const auto r = Login(email, password);
    EXPECT_EQ(r.status, 200) << r.body;
    jar.Update(r);
    return jar.Header();
  }
  static HttpResponse Login(const std::string& email, const std::string& password) {
    return Stack().PostJSON(Auth("/login"), json{{"email", email}, {"password", password}}.dump());
  }
  static HttpResponse Call(const std::string& cookies, const std::string& method, const std::string& path,
                           const std::string& body = {}) {
    HttpFields headers{{"Cookie", cookies}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Stack().Request(method, path, headers, body);
  }
  static std::string CookieOf(const HttpResponse& r, const std::string& name) {
    const auto c = testsupport::FindSetCookie(r, name);
    return c ? c->value : std::string();
  }
  static std::int64_t Count(const std::string& sqlText, std::uint64_t id) {
    auto row = Stack().DB().Pool().QueryRow(sqlText, {id});
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  static void ExpectError(const HttpResponse& r, int status, const std::string& key) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text(key)}})) << key;
  }
};

// Two customers confirm a change to the same address at once: one gets it, the other is told it
// is taken, and exactly one row holds the address.
TEST_F(AccountRacesTest, TwoAddressChangesToOneAddress) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string target = testsupport::UniqueEmail("race-target");
    std::vector<std::string> tokens;
    for (const char* who : {"race-a", "race-b"}) {
      const std::string email = testsupport::UniqueEmail(who);
      Customer(email, "user");
      const auto asked = Call(SignIn(email), "POST", kAccount + "/email",
                              json{{"new_email", target}, {"current_password", kPassword}}.dump());
      ASSERT_EQ(asked.status, 202) << asked.body;
      const auto mails = Stack().MailsTo(target, tokens.size() + 1);
      ASSERT_EQ(mails.size(), tokens.size() + 1);
      tokens.push_back(testsupport::LinkToken(mails.back().mail.body, "confirm-email").value_or(""));
    }
    const auto confirm = [](const std::string& token) {
      return Stack().PostJSON(Auth("/confirm-email"), json{{"token", token}}.dump());
    };
    const auto replies = Together({[&] { return confirm(tokens[0]); },
                                   [&] {
                                     Stagger(round);
                                     return confirm(tokens[1]);
                                   }});
    const int won = (replies[0].status == 200) + (replies[1].status == 200);
    EXPECT_EQ(won, 1) << replies[0].body << replies[1].body;
    for (const auto& r : replies) {
      if (r.status != 200) ExpectError(r, 409, "error.err_email_exists");
    }
    auto holders = Stack().DB().Pool().QueryRow("SELECT COUNT(*) FROM kelvra_customers WHERE email = ?", {target});
    ASSERT_TRUE(holders);
    EXPECT_EQ(holders->Get<std::int64_t>(0).value(), 1);
    EXPECT_EQ(Login(target, kPassword).status, 200);
  }
}

// A password change and a reset of the same account at once: exactly one wins, and the password
// is the winner's.
TEST_F(AccountRacesTest, PasswordChangeAgainstReset) {
  const std::string resetPassword = "Reset-Pass-333";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string email = testsupport::UniqueEmail("race-change-reset");
    const std::string token = auth::RandomToken().value();
    Customer(email, "user", token);
    const std::string cookies = SignIn(email);
    const auto replies = Together(
        {[&] {
           return Call(
               cookies, "POST", kAccount + "/password",
               json{{"current_password", kPassword}, {"new_password", kNewPassword}, {"confirm_password", kNewPassword}}
                   .dump());
         },
         [&] {
           Stagger(round);
           return Stack().PostJSON(Auth("/reset-password"), json{{"token", token}, {"password", resetPassword}}.dump());
         }});
    const bool changed = replies[0].status == 200;
    const bool reset = replies[1].status == 200;
    EXPECT_NE(changed, reset) << replies[0].body << replies[1].body;
    if (!changed) ExpectError(replies[0], 403, "error.err_wrong_current_password");
    if (!reset) ExpectError(replies[1], 400, "error.err_invalid_reset_token");
    const std::string winner = changed ? kNewPassword : resetPassword;
    const std::string loser = changed ? resetPassword : kNewPassword;
    EXPECT_EQ(Login(email, winner).status, 200);
    ExpectError(Login(email, loser), 401, "error.err_invalid_credentials");
    ExpectError(Login(email, kPassword), 401, "error.err_invalid_credentials");
  }
}

// A deletion while the same customer refreshes and signs in again: whatever got through before it,
// no session, refresh token or access token of the account outlives it.
TEST_F(AccountRacesTest, DeletionAgainstRefreshAndSignIn) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string email = testsupport::UniqueEmail("race-delete");
    const std::uint64_t id = Customer(email, "user");
    const std::string cookies = SignIn(email);
    const auto replies =
        Together({[&] {
                    return Call(cookies, "DELETE", kAccount, json{{"current_password", kPassword}}.dump());
                  },
                  [&] {
                    Stagger(round);
                    return Stack().Request("POST", Auth("/refresh"), {{"Cookie", cookies}});
                  },
                  [&] {
                    Stagger(round + 2);
                    return Login(email, kPassword);
                  }});
    ASSERT_EQ(replies[0].status, 204) << replies[0].body;
    for (std::size_t i = 1; i < replies.size(); ++i) {
      const std::string access = CookieOf(replies[i], "access_token");
      const std::string refresh = CookieOf(replies[i], "refresh_token");
      if (!access.empty()) {
        EXPECT_EQ(Call("access_token=" + access, "GET", kAccount).status, 401) << "reply " << i;
      }
      if (!refresh.empty()) {
        EXPECT_EQ(Stack().Request("POST", Auth("/refresh"), {{"Cookie", "refresh_token=" + refresh}}).status, 401)
            << "reply " << i;
      }
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_sessions WHERE customer_id = ?", id), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE customer_id = ?", id), 0);
    ExpectError(Login(email, kPassword), 401, "error.err_invalid_credentials");
  }
}

// The only two active administrators delete themselves at once: one goes, the other stays as the
// last one.
TEST_F(AccountRacesTest, TwoLastAdministratorsDeletingThemselves) {
  auto& pool = Stack().DB().Pool();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(pool.Exec("UPDATE kelvra_customers SET role = 'user' WHERE role = 'admin'"));
    const std::string a = testsupport::UniqueEmail("race-admin-a");
    const std::string b = testsupport::UniqueEmail("race-admin-b");
    Customer(a, "admin");
    Customer(b, "admin");
    const std::string cookiesA = SignIn(a);
    const std::string cookiesB = SignIn(b);
    const std::string body = json{{"current_password", kPassword}}.dump();
    const auto replies = Together({[&] { return Call(cookiesA, "DELETE", kAccount, body); },
                                   [&] {
                                     Stagger(round);
                                     return Call(cookiesB, "DELETE", kAccount, body);
                                   }});
    const int gone = (replies[0].status == 204) + (replies[1].status == 204);
    EXPECT_EQ(gone, 1) << replies[0].body << replies[1].body;
    for (const auto& r : replies) {
      if (r.status != 204) ExpectError(r, 409, "error.err_last_administrator");
    }
    auto admins = pool.QueryRow(
        "SELECT COUNT(*) FROM kelvra_customers WHERE role = 'admin' AND is_active = TRUE AND deleted_at IS NULL");
    ASSERT_TRUE(admins);
    EXPECT_EQ(admins->Get<std::int64_t>(0).value(), 1);
  }
}

}  // namespace
