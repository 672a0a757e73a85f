// Account flows racing each other through the real server and database. Each case runs for a
// number of rounds with the requests released together and staggered a little differently each
// round, so that one lands inside the other's bcrypt comparison: a flow that wrote back the whole
// row it read before would undo what committed meanwhile, and a token would serve twice.

#include "service/authService/password.h"
#include "service/authService/tokens.h"
#include "utils/i18n/i18n.h"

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
using testsupport::HttpResponse;

constexpr const char* kOldPassword = "Sturdy-Pass-42";
constexpr const char* kNewPassword = "Another-Pass-77";
constexpr int kRounds = 10;

std::string Path(const std::string& route) { return "/api/v1/public/auth" + route; }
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

std::string NewToken() { return auth::RandomToken().value(); }

class AuthRacesTest : public testsupport::AuthStackSuite {
 protected:
  struct Pending {
    std::string reset;         // raw reset token, empty for none
    std::string verification;  // raw verification token, empty for none
  };

  // A local, active customer with kOldPassword, inserted directly so that a round costs no mail.
  static std::uint64_t Customer(const std::string& email, bool verified, const Pending& pending) {
    static const std::string kHash = auth::HashPassword(kOldPassword).value();
    const auto digest = [](const std::string& raw) { return raw.empty() ? std::string() : auth::hashToken(raw); };
    auto& pool = Stack().DB().Pool();
    auto inserted = pool.Exec(
        "INSERT INTO kelvra_customers (email, password, first_name, last_name, role, provider, is_active, "
        "email_verified, email_verification_token, email_verification_expires, password_reset_token, "
        "password_reset_expires, lang, created_at, updated_at) VALUES (?, ?, 'Ann', 'Lee', 'user', 'local', TRUE, ?, "
        "?, NOW(3) + INTERVAL 1 DAY, ?, NOW(3) + INTERVAL 1 HOUR, 'en', NOW(3), NOW(3))",
        {email, kHash, verified, digest(pending.verification), digest(pending.reset)});
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().Text());
    return inserted ? inserted->lastInsertId : 0;
  }

  static HttpResponse Login(const std::string& email, const std::string& password) {
    return Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", password}}.dump());
  }
  static HttpResponse Reset(const std::string& token, const std::string& password) {
    return Stack().PostJSON(Path("/reset-password"), json{{"token", token}, {"password", password}}.dump());
  }
  static HttpResponse Complete(const std::string& token) {
    return Stack().PostJSON(Path("/complete-registration"), json{{"token", token}}.dump());
  }
  // A refresh with the refresh token that a sign-in reply set.
  static HttpResponse RefreshAfter(const HttpResponse& signIn) {
    const auto cookie = testsupport::FindSetCookie(signIn, "refresh_token");
    EXPECT_TRUE(cookie) << signIn.body;
    return Stack().Request("POST", Path("/refresh"), {{"Cookie", "refresh_token=" + (cookie ? cookie->value : "")}});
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

// A log-in with the old password while the password is reset: the reset always holds, and a
// log-in that got through before it loses its refresh token with every other one.
TEST_F(AuthRacesTest, ResetAgainstLogIn) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string email = testsupport::UniqueEmail("race-reset-login");
    const std::string token = NewToken();
    Customer(email, true, {.reset = token, .verification = {}});

    const auto replies = Together({[&] { return Reset(token, kNewPassword); },
                                   [&] {
                                     Stagger(round);
                                     return Login(email, kOldPassword);
                                   }});
    EXPECT_EQ(replies[0].status, 200) << replies[0].body;
    if (replies[1].status == 200) {
      ExpectError(RefreshAfter(replies[1]), 401, "error.err_invalid_token");
    } else {
      ExpectError(replies[1], 401, "error.err_invalid_credentials");
    }

    ExpectError(Login(email, kOldPassword), 401, "error.err_invalid_credentials");
    EXPECT_EQ(Login(email, kNewPassword).status, 200);
    ExpectError(Reset(token, "Third-Pass-333"), 400, "error.err_invalid_reset_token");
  }
}

// Two resets with one token: one wins, the other is told the token is invalid, and the password
// is the winner's.
TEST_F(AuthRacesTest, TwoResetsWithOneToken) {
  const std::vector<std::string> passwords = {"First-Pass-111", "Second-Pass-222"};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string email = testsupport::UniqueEmail("race-reset-reset");
    const std::string token = NewToken();
    Customer(email, true, {.reset = token, .verification = {}});

    const auto replies = Together({[&] { return Reset(token, passwords[0]); },
                                   [&] {
                                     Stagger(round);
                                     return Reset(token, passwords[1]);
                                   }});
    const int winners = (replies[0].status == 200) + (replies[1].status == 200);
    ASSERT_EQ(winners, 1) << replies[0].body << " / " << replies[1].body;
    const std::size_t winner = replies[0].status == 200 ? 0 : 1;
    ExpectError(replies[1 - winner], 400, "error.err_invalid_reset_token");
    EXPECT_EQ(Login(email, passwords[winner]).status, 200);
    ExpectError(Login(email, passwords[1 - winner]), 401, "error.err_invalid_credentials");
  }
}

// One verification link used twice at once signs in once.
TEST_F(AuthRacesTest, CompleteRegistrationTwice) {
  for (int round = 0; round < 2 * kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string email = testsupport::UniqueEmail("race-complete");
    const std::string token = NewToken();
    const auto id = Customer(email, false, {.reset = {}, .verification = token});

    const auto replies = Together({[&] { return Complete(token); },
                                   [&] {
                                     if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     return Complete(token);
                                   }});
    const int winners = (replies[0].status == 201) + (replies[1].status == 201);
    ASSERT_EQ(winners, 1) << replies[0].body << " / " << replies[1].body;
    ExpectError(replies[0].status == 201 ? replies[1] : replies[0], 400, "error.err_invalid_verification_token");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE customer_id = ?", id), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_customers WHERE id = ? AND email_verified AND "
                    "email_verification_token = ''",
                    id),
              1);
  }
}

// A deactivation (made outside the server) while the customer logs in stays in force.
TEST_F(AuthRacesTest, DeactivationAgainstLogIn) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string email = testsupport::UniqueEmail("race-deactivate");
    const auto id = Customer(email, true, {});

    const auto replies = Together(
        {[&] { return Login(email, kOldPassword); },
         [&] {
           Stagger(round);
           EXPECT_TRUE(Stack().DB().Pool().Exec("UPDATE kelvra_customers SET is_active = FALSE WHERE id = ?", {id}));
           return HttpResponse{};
         }});
    if (replies[0].status == 200) {
      ExpectError(RefreshAfter(replies[0]), 400, "error.err_user_inactive");
    } else {
      ExpectError(replies[0], 400, "error.err_user_inactive");
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_customers WHERE id = ? AND NOT is_active", id), 1);
    ExpectError(Login(email, kOldPassword), 400, "error.err_user_inactive");
  }
}

}  // namespace
