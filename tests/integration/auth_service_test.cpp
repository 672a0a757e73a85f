// The authentication service against a real database, with its mails caught by an SMTP stand-in
// and its tokens and password hashes checked by independent implementations.

#include "db/mariadb.h"
#include "service/authService/auth.h"
#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"

#include "support/auth_env.h"
#include "support/proclog_capture.h"
#include "support/test_database.h"

#include <sql/errors.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace auth = service::authService;
namespace rerr = utils::responseErrors;
using Clock = std::chrono::system_clock;

constexpr const char* kPassword = "Sturdy-Pass-42";

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    db::SetForTesting(db_->Shared());
    env_ = testsupport::MakeAuthEnv();
    svc_.emplace(env_->Service(db_->Shared()));
  }
  void TearDown() override { db::SetForTesting(nullptr); }

  const auth::AuthService& svc() const { return *svc_; }
  sql::Pool& pool() { return db_->Pool(); }

  model::RegisterRequest registration(const std::string& email, const std::string& lang = "") const {
    return model::RegisterRequest{.ErrorMsg = {},
                                  .Email = email,
                                  .Password = kPassword,
                                  .ConfirmPassword = kPassword,
                                  .FirstName = "Ann",
                                  .LastName = "Lee",
                                  .Lang = lang};
  }

  // The messages received so far; waits until there are `n`.
  std::vector<testsupport::SmtpSession> mails(std::size_t n) { return env_->smtp->WaitForSessions(n); }
  int connections() const { return env_->smtp->Connections(); }

  // Registers and completes the registration; returns the sign-in and leaves sentMails_ counted.
  auth::SignInResult verifiedCustomer(const std::string& email) {
    EXPECT_TRUE(svc().Register(registration(email)));
    const auto got = mails(++sentMails_);
    const auto token = testsupport::LinkToken(got.back().mail.body, "verify-email");
    EXPECT_TRUE(token);
    auto signIn = svc().CompleteRegistration({.Token = token.value_or("")});
    EXPECT_TRUE(signIn) << (signIn ? "" : signIn.error().Text());
    ++sentMails_;  // the administrator's notice
    return signIn ? std::move(*signIn) : auth::SignInResult{};
  }

  std::uint64_t idOf(const std::string& email) {
    auto row = pool().QueryRow("SELECT id FROM kelvra_customers WHERE email = ?", {email});
    return row ? row->Get<std::uint64_t>(0).value() : 0;
  }
  // The customer's refresh tokens that can still be exchanged (rotated ones are kept to spot replays).
  std::int64_t refreshRows(std::uint64_t customerID) {
    auto row = pool().QueryRow(
        "SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE customer_id = ? AND rotated_at IS NULL", {customerID});
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  std::int64_t sessionRows(std::uint64_t customerID) {
    auto row = pool().QueryRow("SELECT COUNT(*) FROM kelvra_sessions WHERE customer_id = ?", {customerID});
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  // A service on the same database whose rotated tokens have `grace` to be presented again.
  auth::AuthService withReuseInterval(std::chrono::nanoseconds grace) {
    graceEnv_ = testsupport::MakeAuthEnv(false);
    graceEnv_->auth = env_->auth;
    graceEnv_->auth.RefreshReuseInterval = grace;
    return graceEnv_->Service(db_->Shared());
  }
  // True when some cell of some customer, refresh-token, session or audit row holds `text`.
  bool storedAnywhere(const std::string& text) {
    for (const char* table : {"SELECT * FROM kelvra_customers", "SELECT * FROM kelvra_refresh_tokens",
                              "SELECT * FROM kelvra_sessions", "SELECT * FROM kelvra_auth_events"}) {
      auto rows = pool().Query(table);
      EXPECT_TRUE(rows);
      if (!rows) continue;
      for (const auto& row : *rows) {
        for (const auto& v : row.Values()) {
          auto s = v.String();
          if (s && *s && (*s)->find(text) != std::string::npos) return true;
        }
      }
    }
    return false;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<testsupport::AuthEnv> env_;
  std::unique_ptr<testsupport::AuthEnv> graceEnv_;
  std::optional<auth::AuthService> svc_;
  std::size_t sentMails_ = 0;
};

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

void expectError(const auto& result, const errors::Error& want) {
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), want)) << "got: " << result.error().Text() << ", want: " << want.Text();
}

void expectInternal(const auto& result, std::string_view prefix) {
  ASSERT_FALSE(result);
  EXPECT_EQ(rerr::GetErrorStatus(result.error()), 500) << result.error().Text();
  EXPECT_TRUE(result.error().Text().starts_with(prefix)) << result.error().Text();
}

TEST_F(AuthServiceTest, RegistrationVerificationAndSignInEndToEnd) {
  ASSERT_TRUE(svc().Register(registration("ann@x.test")));
  auto got = mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTo, "<ann@x.test>");
  const auto raw = testsupport::LinkToken(got[0].mail.body, "verify-email");
  ASSERT_TRUE(raw) << got[0].mail.body;
  EXPECT_NE(got[0].mail.body.find("https://app.kelvra.test/en/verify-email?token=" + *raw), std::string::npos);

  // Only the digest is stored; the raw token is nowhere in the database.
  auto row = pool().QueryRow(
      "SELECT email_verification_token, email_verification_expires, password, is_active, email_verified, lang, "
      "role, provider FROM kelvra_customers WHERE email = 'ann@x.test'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), auth::hashToken(*raw));
  EXPECT_FALSE(storedAnywhere(*raw));
  const auto expires = row->Get<Clock::time_point>(1).value();
  EXPECT_LT(std::chrono::abs(expires - (Clock::now() + std::chrono::hours(24))), std::chrono::minutes(5));
  const auto hash = row->Get<std::string>(2).value();
  EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(row->Get<bool>(3).value());
  EXPECT_FALSE(row->Get<bool>(4).value());
  EXPECT_EQ(row->Get<std::string>(5).value(), "en");
  EXPECT_EQ(row->Get<std::string>(6).value(), "user");
  EXPECT_EQ(row->Get<std::string>(7).value(), "local");

  std::string problem;
  EXPECT_TRUE(testsupport::JudgeBcrypt(hash, kPassword, &problem)) << problem;
  EXPECT_FALSE(testsupport::JudgeBcrypt(hash, "Sturdy-Pass-43", &problem));
  EXPECT_EQ(problem, "");

  // Not verified yet: told only with the right password.
  expectError(svc().Login({.Email = "ann@x.test", .Password = "wrong"}), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = "ann@x.test", .Password = kPassword}), rerr::ErrEmailNotVerified);
  // The stored digest is not a token.
  expectError(svc().CompleteRegistration({.Token = auth::hashToken(*raw)}), rerr::ErrInvalidVerificationToken);

  const auto signIn = svc().CompleteRegistration({.Token = *raw});
  ASSERT_TRUE(signIn) << signIn.error().Text();
  got = mails(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].rcptTo, "<admin@kelvra.test>");
  EXPECT_NE(got[1].mail.body.find("ann@x.test"), std::string::npos);
  EXPECT_NE(got[1].mail.body.find("Ann Lee"), std::string::npos);

  const auto& r = signIn->Response;
  EXPECT_EQ(r.TokenType, "Bearer");
  EXPECT_EQ(r.ExpiresIn, 900);
  EXPECT_EQ(r.User.Email, "ann@x.test");
  EXPECT_EQ(r.User.Username, "");
  EXPECT_EQ(r.User.UserID, idOf("ann@x.test"));
  ASSERT_EQ(signIn->RefreshToken.size(), 64u);
  EXPECT_FALSE(storedAnywhere(signIn->RefreshToken));
  auto stored = pool().QueryRow("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE token_hash = ?",
                                {auth::hashToken(signIn->RefreshToken)});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Get<std::int64_t>(0).value(), 1);

  // An independent JWT library accepts our token and reads the same claims.
  const auto judged = testsupport::JudgeJWT(r.AccessToken, env_->auth.JWTSecret, &problem);
  ASSERT_TRUE(judged) << problem;
  const auto j = nlohmann::json::parse(*judged);
  EXPECT_EQ(j["header"], (nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}));
  EXPECT_EQ(j["payload"]["user_id"], r.User.UserID);
  EXPECT_EQ(j["payload"]["email"], "ann@x.test");
  EXPECT_EQ(j["payload"]["username"], "ann@x.test");
  EXPECT_EQ(j["payload"]["customer_role"], "user");
  EXPECT_EQ(j["payload"]["exp"].get<std::int64_t>() - j["payload"]["iat"].get<std::int64_t>(), 900);
  EXPECT_FALSE(testsupport::JudgeJWT(r.AccessToken, env_->auth.JWTSecret + "x", &problem)) << "wrong key refused";

  const auto claims = svc().ValidateToken(r.AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, r.User.UserID);

  row = pool().QueryRow(
      "SELECT email_verified, is_active, email_verification_token, email_verification_expires IS NULL, last_login_at "
      "FROM kelvra_customers WHERE email = 'ann@x.test'");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<bool>(0).value());
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_EQ(row->Get<std::string>(2).value(), "");
  EXPECT_TRUE(row->Get<bool>(3).value());
  EXPECT_FALSE(row->Get<std::optional<Clock::time_point>>(4).value()) << "completion is no log-in";

  // The token is single-use.
  expectError(svc().CompleteRegistration({.Token = *raw}), rerr::ErrInvalidVerificationToken);

  const auto login = svc().Login({.Email = "ann@x.test", .Password = kPassword});
  ASSERT_TRUE(login) << login.error().Text();
  row = pool().QueryRow("SELECT last_login_at FROM kelvra_customers WHERE email = 'ann@x.test'");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<std::optional<Clock::time_point>>(0).value());
}

TEST_F(AuthServiceTest, RegistrationChecksInOrder) {
  verifiedCustomer("taken@x.test");
  auto req = registration("taken@x.test");
  req.ConfirmPassword = "something else";
  req.Password = "short";
  expectError(svc().Register(req), rerr::ErrEmailExists);

  req = registration("new@x.test");
  req.ConfirmPassword = "Sturdy-Pass-43";
  req.Password = "x";
  expectError(svc().Register(req), rerr::ErrPasswordsDoNotMatch);

  struct Case {
    std::string password;
    const errors::Error* want;  // nullptr: registered
  };
  const std::string over72 = "Aa1" + std::string(70, 'x');
  for (const auto& c : std::vector<Case>{{"Abcdefgh1", &rerr::ErrInvalidPassword},
                                         {"abcdefgh12", &rerr::ErrInvalidPassword},
                                         {"Abcdefgh12", nullptr}}) {
    req = registration("p" + std::to_string(c.password.size()) + c.password + "@x.test");
    req.Password = req.ConfirmPassword = c.password;
    const auto r = svc().Register(req);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.password;
    } else {
      expectError(r, *c.want);
    }
  }
  // More than bcrypt can take is the password error, not an internal one.
  for (const std::string& password : {over72, std::string("Abcdefgh12\0tail", 15)}) {
    req = registration("long@x.test");
    req.Password = req.ConfirmPassword = password;
    expectError(svc().Register(req), rerr::ErrInvalidPassword);
  }
  EXPECT_EQ(idOf("long@x.test"), 0u) << "nothing stored";

  // A soft-deleted customer still holds its address: the same answer as for any taken one.
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE email = 'taken@x.test'"));
  expectError(svc().Register(registration("taken@x.test")), rerr::ErrEmailExists);
}

// Every field is held to its column before anything reaches the database; the address is kept
// in normal form.
TEST_F(AuthServiceTest, RegistrationRefusesWhatTheColumnsCannotHold) {
  const std::string pl = "\xc5\x82";  // a two-byte letter: limits count characters, not bytes
  struct Case {
    const char* name;
    void (*edit)(model::RegisterRequest&, const std::string&);
    const errors::Error* want;  // nullptr: registered
  };
  const std::vector<Case> cases = {
      {"first name of 100 letters", [](auto& r, const auto& l) { r.FirstName = repeat(l, 100); }, nullptr},
      {"first name of 101 letters", [](auto& r, const auto& l) { r.FirstName = repeat(l, 101); },
       &rerr::ErrNameTooLong},
      {"last name of 101 letters", [](auto& r, const auto&) { r.LastName = std::string(101, 'a'); },
       &rerr::ErrNameTooLong},
      {"name that is not UTF-8", [](auto& r, const auto&) { r.LastName = "Lee\xff"; }, &rerr::ErrInvalidBody},
      {"lang of 10", [](auto& r, const auto&) { r.Lang = "abcdefghij"; }, nullptr},
      {"lang of 11", [](auto& r, const auto&) { r.Lang = "abcdefghijk"; }, &rerr::ErrLangTooLong},
      {"address of 255", [](auto& r, const auto& l) { r.Email = repeat(l, 245) + "@x.test" + "abc"; }, nullptr},
      {"address of 256", [](auto& r, const auto& l) { r.Email = repeat(l, 246) + "@x.test" + "abc"; },
       &rerr::ErrEmailTooLong},
      {"address of 255 after trimming",
       [](auto& r, const auto&) { r.Email = "  " + std::string(245, 'b') + "@x.testabc "; }, nullptr},
      {"address that is not UTF-8", [](auto& r, const auto&) { r.Email = "\xc3(@x.test"; }, &rerr::ErrInvalidBody},
      {"address of blanks", [](auto& r, const auto&) { r.Email = "   "; }, &rerr::ErrEmailPasswordRequired},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto req = registration("limits" + std::to_string(n++) + "@x.test");
    c.edit(req, pl);
    const auto r = svc().Register(req);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Text());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.name << ": " << r.error().Text();
    }
  }

  // Trimmed, ASCII letters lower-cased, everything else as given.
  ASSERT_TRUE(svc().Register(registration("  Mixed.Case\xc3\x89@X.Test\t")));
  EXPECT_NE(idOf("mixed.case\xc3\x89@x.test"), 0u);
  expectError(svc().Register(registration("MIXED.case\xc3\x89@x.test")), rerr::ErrEmailExists);
  // An accent is a different address.
  EXPECT_TRUE(svc().Register(registration("mixed.case\xc3\xa9@x.test")));
}

TEST_F(AuthServiceTest, RegistrationLanguageAndMailFailures) {
  ASSERT_TRUE(svc().Register(registration("pl@x.test", "pl")));
  auto got = mails(1);
  EXPECT_NE(got.back().mail.body.find("https://app.kelvra.test/pl/verify-email?token="), std::string::npos);
  auto row = pool().QueryRow("SELECT lang FROM kelvra_customers WHERE email = 'pl@x.test'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), "pl");

  // Mail off, or the server gone: the registration stands all the same; only the lost mail is
  // logged.
  testsupport::ProclogCapture log;
  auto off = testsupport::MakeAuthEnv(false);
  EXPECT_TRUE(off->Service(db_->Shared()).Register(registration("off@x.test")));
  EXPECT_TRUE(log.Errors().empty()) << log.Text();
  auto gone = testsupport::MakeAuthEnv(true);
  const int port = gone->smtp->Port();
  gone->smtp.reset();
  gone->email.SMTPPort = port;
  EXPECT_TRUE(gone->Service(db_->Shared()).Register(registration("gone@x.test")));
  const auto errors = log.Errors();
  ASSERT_EQ(errors.size(), 1u) << log.Text();
  EXPECT_TRUE(errors[0].starts_with("ERROR email not sent message=verification recipient_domain=x.test error="))
      << errors[0];
  EXPECT_NE(idOf("off@x.test"), 0u);
  EXPECT_NE(idOf("gone@x.test"), 0u);
}

TEST_F(AuthServiceTest, LoginRefusals) {
  verifiedCustomer("login@x.test");
  expectError(svc().Login({.Email = "nobody@x.test", .Password = kPassword}), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = "login@x.test", .Password = "Sturdy-Pass-43"}), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = "login@x.test", .Password = ""}), rerr::ErrInvalidCredentials);
  // The address in any ASCII case and with blanks around it is the same; with an accent it is not.
  EXPECT_TRUE(svc().Login({.Email = " LOGIN@x.Test ", .Password = kPassword}));
  expectError(svc().Login({.Email = "l\xc3\xb3gin@x.test", .Password = kPassword}), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = std::string(300, 'a') + "@x.test", .Password = kPassword}), rerr::ErrEmailTooLong);

  // The account's state is told only to whoever has its password.
  ASSERT_TRUE(svc().Register(registration("unverified-login@x.test")));
  mails(++sentMails_);
  expectError(svc().Login({.Email = "unverified-login@x.test", .Password = "wrong"}), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = "unverified-login@x.test", .Password = kPassword}), rerr::ErrEmailNotVerified);
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET is_active = 0 WHERE email = 'login@x.test'"));
  expectError(svc().Login({.Email = "login@x.test", .Password = "wrong"}), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = "login@x.test", .Password = kPassword}), rerr::ErrUserInactive);

  // An account made by Google sign-in has no hash: no password opens it.
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO kelvra_customers (email, password, provider, provider_id, is_active, email_verified, lang) "
      "VALUES ('g@x.test', '', 'google', 'g-1', 1, 1, 'en')"));
  expectError(svc().Login({.Email = "g@x.test", .Password = ""}), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = "g@x.test", .Password = kPassword}), rerr::ErrInvalidCredentials);
}

// An unknown address, an account without a password and a known one with a wrong password all
// pay for one bcrypt comparison, so the time of the refusal tells them apart no better than its text.
TEST_F(AuthServiceTest, RefusedLoginsTakeAboutTheSameTime) {
  verifiedCustomer("timing@x.test");
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO kelvra_customers (email, password, provider, provider_id, is_active, email_verified, lang) "
      "VALUES ('timing-g@x.test', '', 'google', 'g-timing', 1, 1, 'en')"));
  const std::vector<std::string> emails = {"timing@x.test", "timing-nobody@x.test", "timing-g@x.test"};
  std::vector<std::vector<double>> took(emails.size());
  for (int round = 0; round < 9; ++round) {
    for (std::size_t i = 0; i < emails.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      expectError(svc().Login({.Email = emails[i], .Password = "Wrong-Pass-000"}), rerr::ErrInvalidCredentials);
      took[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double known = median(took[0]);
  // Without the stand-in comparison the others answer some forty times sooner; a factor of three
  // either way leaves room for a busy machine.
  for (std::size_t i = 1; i < emails.size(); ++i) {
    EXPECT_GT(median(took[i]), known / 3) << emails[i] << " against " << known << " ms";
    EXPECT_LT(median(took[i]), known * 3) << emails[i] << " against " << known << " ms";
  }
}

// Whoever registers an address and never confirms it holds it only while the link is valid; then a
// new registration takes the account over. Nothing else is ever replaced.
TEST_F(AuthServiceTest, ExpiredUnverifiedRegistrationIsTakenOverByANewOne) {
  ASSERT_TRUE(svc().Register(registration("squat@x.test")));
  const auto squatterLink = testsupport::LinkToken(mails(++sentMails_).back().mail.body, "verify-email");
  ASSERT_TRUE(squatterLink);
  const auto id = idOf("squat@x.test");
  expectError(svc().Register(registration("squat@x.test")), rerr::ErrEmailExists);  // still valid

  ASSERT_TRUE(pool().Exec(
      "UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE id = ?", {id}));
  auto owner = registration(" Squat@X.test", "pl");
  owner.FirstName = "Olga";
  owner.Password = owner.ConfirmPassword = "Owner-Pass-123";
  ASSERT_TRUE(svc().Register(owner));
  const auto ownerMail = mails(++sentMails_).back();
  EXPECT_EQ(ownerMail.rcptTo, "<squat@x.test>");
  const auto ownerLink = testsupport::LinkToken(ownerMail.mail.body, "verify-email");
  ASSERT_TRUE(ownerLink);
  EXPECT_NE(*ownerLink, *squatterLink);
  EXPECT_EQ(idOf("squat@x.test"), id) << "the same row, replaced";

  expectError(svc().CompleteRegistration({.Token = *squatterLink}), rerr::ErrInvalidVerificationToken);
  const auto signIn = svc().CompleteRegistration({.Token = *ownerLink});
  ASSERT_TRUE(signIn) << signIn.error().Text();
  ++sentMails_;
  EXPECT_EQ(signIn->Response.User.FirstName, "Olga");
  EXPECT_EQ(signIn->Response.User.Lang, "pl");
  expectError(svc().Login({.Email = "squat@x.test", .Password = kPassword}), rerr::ErrInvalidCredentials);
  EXPECT_TRUE(svc().Login({.Email = "squat@x.test", .Password = "Owner-Pass-123"}));

  // Verified, or not local: taken, expired link or not.
  ASSERT_TRUE(svc().Register(registration("kept-g@x.test")));
  mails(++sentMails_);
  ASSERT_TRUE(
      pool().Exec("UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 DAY, email_verified = "
                  "(email = 'squat@x.test'), provider = IF(email = 'kept-g@x.test', 'google', provider) "
                  "WHERE email IN ('squat@x.test', 'kept-g@x.test')"));
  for (const char* email : {"squat@x.test", "kept-g@x.test"}) {
    expectError(svc().Register(registration(email)), rerr::ErrEmailExists);
  }
}

TEST_F(AuthServiceTest, VerificationTokenExpiry) {
  ASSERT_TRUE(svc().Register(registration("late@x.test")));
  const auto raw = testsupport::LinkToken(mails(1).back().mail.body, "verify-email");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(
      pool().Exec("UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = "
                  "'late@x.test'"));
  expectError(svc().CompleteRegistration({.Token = *raw}), rerr::ErrVerificationTokenExpired);
  expectError(svc().CompleteRegistration({.Token = *raw}), rerr::ErrVerificationTokenExpired);  // stays expired

  // No expiry applies without a date. A deactivated account has its address verified, but is
  // neither activated nor signed in.
  ASSERT_TRUE(pool().Exec(
      "UPDATE kelvra_customers SET email_verification_expires = NULL, is_active = 0 WHERE email = 'late@x.test'"));
  const auto id = idOf("late@x.test");
  expectError(svc().CompleteRegistration({.Token = *raw}), rerr::ErrUserInactive);
  auto row = pool().QueryRow("SELECT is_active, email_verified FROM kelvra_customers WHERE email = 'late@x.test'");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Get<bool>(0).value());
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_EQ(refreshRows(id), 0);
  expectError(svc().CompleteRegistration({.Token = *raw}), rerr::ErrInvalidVerificationToken);  // used up
  expectError(svc().CompleteRegistration({.Token = "unknown"}), rerr::ErrInvalidVerificationToken);
  expectError(svc().CompleteRegistration({.Token = ""}), rerr::ErrInvalidVerificationToken);
}

TEST_F(AuthServiceTest, PasswordResetFlow) {
  const auto first = verifiedCustomer("reset@x.test");
  const auto id = idOf("reset@x.test");
  ASSERT_TRUE(svc().Login({.Email = "reset@x.test", .Password = kPassword}));
  EXPECT_EQ(refreshRows(id), 2);

  ASSERT_TRUE(svc().RequestPasswordReset("reset@x.test"));
  auto got = mails(++sentMails_);
  EXPECT_EQ(got.back().rcptTo, "<reset@x.test>");
  auto raw = testsupport::LinkToken(got.back().mail.body, "reset-password");
  ASSERT_TRUE(raw);
  EXPECT_NE(got.back().mail.body.find("https://app.kelvra.test/en/reset-password?token="), std::string::npos);
  EXPECT_FALSE(storedAnywhere(*raw));

  // A second request within the hour: success, but no token and no mail.
  const int before = connections();
  ASSERT_TRUE(pool().Exec(
      "UPDATE kelvra_customers SET last_password_reset_request = NOW(3) - INTERVAL 10 MINUTE WHERE id = ?", {id}));
  ASSERT_TRUE(svc().RequestPasswordReset("reset@x.test"));
  EXPECT_EQ(connections(), before);
  auto row = pool().QueryRow("SELECT password_reset_token FROM kelvra_customers WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), auth::hashToken(*raw));

  // After the hour a new token replaces the old one.
  ASSERT_TRUE(pool().Exec(
      "UPDATE kelvra_customers SET last_password_reset_request = NOW(3) - INTERVAL 61 MINUTE WHERE id = ?", {id}));
  ASSERT_TRUE(svc().RequestPasswordReset("reset@x.test"));
  got = mails(++sentMails_);
  const auto newer = testsupport::LinkToken(got.back().mail.body, "reset-password");
  ASSERT_TRUE(newer);
  EXPECT_NE(*newer, *raw);
  expectError(svc().ResetPassword(*raw, "Brand-New-Pass-1"), rerr::ErrInvalidResetToken);
  raw = newer;

  expectError(svc().ResetPassword(*raw, "weak"), rerr::ErrInvalidPassword);
  expectError(svc().ResetPassword(*raw, "Aa1" + std::string(70, 'x')), rerr::ErrInvalidPassword);
  expectError(svc().ResetPassword(auth::hashToken(*raw), "Brand-New-Pass-1"), rerr::ErrInvalidResetToken);
  ASSERT_TRUE(svc().ResetPassword(*raw, "Brand-New-Pass-1"));

  EXPECT_EQ(refreshRows(id), 0) << "every refresh token revoked";
  EXPECT_EQ(sessionRows(id), 0) << "every session ended";
  expectError(svc().RefreshToken(first.RefreshToken), rerr::ErrInvalidToken);
  const auto claims = svc().ValidateToken(first.Response.AccessToken);
  ASSERT_TRUE(claims) << "the signature and exp still hold";
  expectError(svc().Authenticate(*claims), rerr::ErrInvalidToken);  // but its session has ended
  expectError(svc().Login({.Email = "reset@x.test", .Password = kPassword}), rerr::ErrInvalidCredentials);
  EXPECT_TRUE(svc().Login({.Email = "reset@x.test", .Password = "Brand-New-Pass-1"}));
  expectError(svc().ResetPassword(*raw, "Another-Pass-2"), rerr::ErrInvalidResetToken);  // single use

  row = pool().QueryRow(
      "SELECT password_reset_token, password_reset_expires IS NULL, last_password_reset_request IS NOT NULL, password "
      "FROM kelvra_customers WHERE id = ?",
      {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), "");
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_TRUE(row->Get<bool>(2).value());
  std::string problem;
  EXPECT_TRUE(testsupport::JudgeBcrypt(row->Get<std::string>(3).value(), "Brand-New-Pass-1", &problem)) << problem;
}

TEST_F(AuthServiceTest, PasswordResetIgnoresAccountsThatDoNotQualify) {
  verifiedCustomer("google@x.test");
  verifiedCustomer("inactive@x.test");
  ASSERT_TRUE(svc().Register(registration("unverified@x.test")));
  mails(++sentMails_);
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET provider = 'google' WHERE email = 'google@x.test'"));
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET is_active = 0 WHERE email = 'inactive@x.test'"));

  const int before = connections();
  for (const char* email : {"google@x.test", "inactive@x.test", "unverified@x.test", "nobody@x.test"}) {
    EXPECT_TRUE(svc().RequestPasswordReset(email)) << email;
  }
  EXPECT_EQ(connections(), before) << "no mail";
  auto row = pool().QueryRow(
      "SELECT COUNT(*) FROM kelvra_customers WHERE password_reset_token <> '' OR last_password_reset_request IS NOT "
      "NULL");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int64_t>(0).value(), 0);
}

TEST_F(AuthServiceTest, ResetTokenExpiry) {
  verifiedCustomer("exp@x.test");
  ASSERT_TRUE(svc().RequestPasswordReset("exp@x.test"));
  const auto raw = testsupport::LinkToken(mails(++sentMails_).back().mail.body, "reset-password");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET password_reset_expires = NULL WHERE email = 'exp@x.test'"));
  expectError(svc().ResetPassword(*raw, "Brand-New-Pass-1"), rerr::ErrResetTokenExpired);
  ASSERT_TRUE(pool().Exec(
      "UPDATE kelvra_customers SET password_reset_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = 'exp@x.test'"));
  expectError(svc().ResetPassword(*raw, "Brand-New-Pass-1"), rerr::ErrResetTokenExpired);
  expectError(svc().ResetPassword("", "Brand-New-Pass-1"), rerr::ErrInvalidResetToken);
}

TEST_F(AuthServiceTest, RefreshTokenRotation) {
  const auto first = verifiedCustomer("rot@x.test");
  const auto id = idOf("rot@x.test");

  const auto second = svc().RefreshToken(first.RefreshToken);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->RefreshToken, first.RefreshToken);
  EXPECT_EQ(second->Response.User.UserID, id);
  EXPECT_EQ(refreshRows(id), 1);
  EXPECT_EQ(second->SessionID, first.SessionID) << "rotation stays in the session";
  // Presenting the used-up token again is covered by the replay test: it ends the session.

  std::string upper = second->RefreshToken;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expectError(svc().RefreshToken(upper), rerr::ErrInvalidToken);

  // Inactive or unverified owner: refused, the token stays usable for later.
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET is_active = 0 WHERE id = ?", {id}));
  expectError(svc().RefreshToken(second->RefreshToken), rerr::ErrUserInactive);
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET is_active = 1, email_verified = 0 WHERE id = ?", {id}));
  expectError(svc().RefreshToken(second->RefreshToken), rerr::ErrEmailNotVerified);
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET email_verified = 1 WHERE id = ?", {id}));
  auto third = svc().RefreshToken(second->RefreshToken);
  ASSERT_TRUE(third) << third.error().Text();

  // Expired: refused and removed, so the next try does not even find it.
  ASSERT_TRUE(
      pool().Exec("UPDATE kelvra_refresh_tokens SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE token_hash = ?",
                  {auth::hashToken(third->RefreshToken)}));
  expectError(svc().RefreshToken(third->RefreshToken), rerr::ErrTokenExpired);
  EXPECT_EQ(refreshRows(id), 0);
  expectError(svc().RefreshToken(third->RefreshToken), rerr::ErrInvalidToken);

  // Soft-deleted owner.
  auto login = svc().Login({.Email = "rot@x.test", .Password = kPassword});
  ASSERT_TRUE(login);
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {id}));
  expectError(svc().RefreshToken(login->RefreshToken), rerr::ErrUserNotFound);
  EXPECT_EQ(refreshRows(id), 1);
}

// Of racing requests with one token exactly one rotates it; the rest are replays. Within the
// grace they get fresh tokens of the same session, without it they end the session, so that
// nobody is left holding a live token.
TEST_F(AuthServiceTest, RacingRotationsOfOneTokenLetExactlyOneThrough) {
  constexpr int kRacers = 16;
  for (const bool grace : {true, false}) {
    SCOPED_TRACE(grace ? "within the grace" : "without a grace");
    const std::string email = grace ? "race@x.test" : "race-nograce@x.test";
    const auto first = verifiedCustomer(email);
    const auto id = idOf(email);
    const auto racing =
        withReuseInterval(grace ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::nanoseconds(0));
    std::atomic<int> ok{0};
    std::atomic<int> invalid{0};
    std::atomic<bool> go{false};
    std::vector<std::string> issued(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const auto r = racing.RefreshToken(first.RefreshToken);
        if (r) {
          ++ok;
          issued[static_cast<std::size_t>(i)] = r->RefreshToken;
          EXPECT_EQ(r->SessionID, first.SessionID);
        } else if (errors::Is(r.error(), rerr::ErrInvalidToken)) {
          ++invalid;
        }
      });
    }
    go = true;
    for (auto& t : racers) t.join();
    auto marked = pool().QueryRow("SELECT rotated_at IS NOT NULL FROM kelvra_refresh_tokens WHERE token_hash = ?",
                                  {auth::hashToken(first.RefreshToken)});
    if (grace) {
      EXPECT_EQ(ok.load(), kRacers);
      std::sort(issued.begin(), issued.end());
      EXPECT_EQ(std::unique(issued.begin(), issued.end()), issued.end()) << "every racer got a token of its own";
      EXPECT_EQ(refreshRows(id), kRacers);
      EXPECT_EQ(sessionRows(id), 1);
      ASSERT_TRUE(marked);
      EXPECT_EQ(marked->Get<std::int64_t>(0).value(), 1);
    } else {
      EXPECT_LE(ok.load(), 1);
      EXPECT_EQ(ok.load() + invalid.load(), kRacers);
      EXPECT_EQ(refreshRows(id), 0) << "the session ended with every token in it";
      EXPECT_EQ(sessionRows(id), 0);
      for (const auto& token : issued) {
        if (!token.empty()) expectError(racing.RefreshToken(token), rerr::ErrInvalidToken);
      }
    }
  }
}

// A rotated token presented again: within the grace a fresh pair of the same session, and both
// branches keep working; after it the whole session ends, its newest token included, while the
// customer's other sessions live on.
TEST_F(AuthServiceTest, ReplayedRefreshTokenEndsItsSessionAfterTheGrace) {
  const auto first = verifiedCustomer("replay@x.test");
  const auto id = idOf("replay@x.test");
  const auto other = svc().Login({.Email = "replay@x.test", .Password = kPassword});
  ASSERT_TRUE(other);
  ASSERT_NE(other->SessionID, first.SessionID);

  const auto tabs = withReuseInterval(std::chrono::hours(1));
  const auto tabA = tabs.RefreshToken(first.RefreshToken);
  ASSERT_TRUE(tabA) << tabA.error().Text();
  const auto tabB = tabs.RefreshToken(first.RefreshToken);
  ASSERT_TRUE(tabB) << tabB.error().Text();
  EXPECT_NE(tabA->RefreshToken, tabB->RefreshToken);
  EXPECT_EQ(tabB->SessionID, first.SessionID);
  const auto tabA2 = tabs.RefreshToken(tabA->RefreshToken);
  ASSERT_TRUE(tabA2);
  const auto tabB2 = tabs.RefreshToken(tabB->RefreshToken);
  ASSERT_TRUE(tabB2);
  EXPECT_EQ(sessionRows(id), 2);

  // Past the grace (none here): the replay ends the session.
  expectError(svc().RefreshToken(first.RefreshToken), rerr::ErrInvalidToken);
  expectError(svc().RefreshToken(tabA2->RefreshToken), rerr::ErrInvalidToken);
  expectError(svc().RefreshToken(tabB2->RefreshToken), rerr::ErrInvalidToken);
  EXPECT_EQ(sessionRows(id), 1);
  EXPECT_EQ(refreshRows(id), 1);
  auto rows = pool().QueryRow("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE session_id = ?", {first.SessionID});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Get<std::int64_t>(0).value(), 0) << "no row of the ended session is left";
  const auto otherNext = tabs.RefreshToken(other->RefreshToken);
  ASSERT_TRUE(otherNext) << "the other session is untouched";

  // With a grace, once it has run out (the rotation moved back in the row).
  ASSERT_TRUE(
      pool().Exec("UPDATE kelvra_refresh_tokens SET rotated_at = NOW(3) - INTERVAL 61 MINUTE WHERE token_hash = ?",
                  {auth::hashToken(other->RefreshToken)}));
  expectError(tabs.RefreshToken(other->RefreshToken), rerr::ErrInvalidToken);
  expectError(tabs.RefreshToken(otherNext->RefreshToken), rerr::ErrInvalidToken);
  EXPECT_EQ(sessionRows(id), 0);
}

// Every sign-in starts a session that records where it came from; the agent is cut and kept to
// printable ASCII; log-out ends only its own session.
TEST_F(AuthServiceTest, SignInsStartSessionsThatLogOutEnds) {
  verifiedCustomer("sessions@x.test");
  const auto id = idOf("sessions@x.test");
  const std::string agent = "Mozilla/5.0 \xc3\xa9\x01" + std::string(400, 'x');
  const auto login =
      svc().Login({.Email = "sessions@x.test", .Password = kPassword}, {.IP = "203.0.113.9", .UserAgent = agent});
  ASSERT_TRUE(login);
  auto row =
      pool().QueryRow("SELECT customer_id, user_agent, ip, created_at = last_used_at FROM kelvra_sessions WHERE id = ?",
                      {login->SessionID});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::uint64_t>(0).value(), id);
  const std::string stored = row->Get<std::string>(1).value();
  EXPECT_EQ(stored.size(), 255u);
  EXPECT_TRUE(stored.starts_with("Mozilla/5.0 ???x")) << stored;
  EXPECT_EQ(row->Get<std::string>(2).value(), "203.0.113.9");
  const auto claims = svc().ValidateToken(login->Response.AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->SessionID, login->SessionID);

  const auto refreshed = svc().RefreshToken(login->RefreshToken, {.IP = "198.51.100.4", .UserAgent = "Other/1"});
  ASSERT_TRUE(refreshed);
  row = pool().QueryRow("SELECT user_agent, ip, last_used_at >= created_at FROM kelvra_sessions WHERE id = ?",
                        {login->SessionID});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), "Other/1");
  EXPECT_EQ(row->Get<std::string>(1).value(), "198.51.100.4");

  EXPECT_EQ(sessionRows(id), 2);
  svc().RevokeRefreshToken(refreshed->RefreshToken);
  EXPECT_EQ(sessionRows(id), 1);
  expectError(svc().RefreshToken(refreshed->RefreshToken), rerr::ErrInvalidToken);
}

// A token stored before sessions existed is exchanged once, for a pair in a new session.
TEST_F(AuthServiceTest, TokenWithoutSessionMovesIntoOne) {
  verifiedCustomer("legacy@x.test");
  const auto id = idOf("legacy@x.test");
  const std::string raw(64, '7');
  ASSERT_TRUE(
      pool().Exec("INSERT INTO kelvra_refresh_tokens (customer_id, token_hash, expires_at, created_at) "
                  "VALUES (?, ?, NOW(3) + INTERVAL 1 HOUR, NOW(3))",
                  {id, auth::hashToken(raw)}));
  const auto moved = svc().RefreshToken(raw);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_NE(moved->SessionID, 0u);
  expectError(svc().RefreshToken(raw), rerr::ErrInvalidToken);
  EXPECT_TRUE(svc().RefreshToken(moved->RefreshToken));
}

// The audit trail of one customer's life, in order, with the client of each event; no token,
// password or digest of either is kept in it.
TEST_F(AuthServiceTest, AuditTrailRecordsEventsWithoutSecrets) {
  const auto first = verifiedCustomer("audit@x.test");
  const auto id = idOf("audit@x.test");
  const auth::ClientInfo laptop{.IP = "203.0.113.1", .UserAgent = "Laptop/1"};
  const auth::ClientInfo thief{.IP = "198.51.100.66", .UserAgent = "curl/8"};
  expectError(svc().Login({.Email = "audit@x.test", .Password = "Wrong-Pass-1"}, thief), rerr::ErrInvalidCredentials);
  expectError(svc().Login({.Email = "nobody-audit@x.test", .Password = "Wrong-Pass-1"}, thief),
              rerr::ErrInvalidCredentials);
  const auto login = svc().Login({.Email = "audit@x.test", .Password = kPassword}, laptop);
  ASSERT_TRUE(login);
  const auto rotated = svc().RefreshToken(login->RefreshToken, laptop);
  ASSERT_TRUE(rotated);
  expectError(svc().RefreshToken(login->RefreshToken, thief), rerr::ErrInvalidToken);  // no grace here
  svc().RevokeRefreshToken(first.RefreshToken, laptop);
  ASSERT_TRUE(svc().RequestPasswordReset("audit@x.test", laptop));
  const auto got = mails(++sentMails_);
  const auto reset = testsupport::LinkToken(got.back().mail.body, "reset-password");
  ASSERT_TRUE(reset);
  ASSERT_TRUE(svc().Login({.Email = "audit@x.test", .Password = kPassword}, laptop));
  ASSERT_TRUE(svc().ResetPassword(*reset, "Brand-New-Pass-1", laptop));

  auto rows = pool().Query(
      "SELECT event, COALESCE(customer_id, 0), detail, ip, user_agent FROM kelvra_auth_events "
      "WHERE customer_id = ? OR (customer_id IS NULL AND ip = ?) ORDER BY id",
      {id, thief.IP});
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  for (const auto& row : *rows) {
    seen.push_back(row.Get<std::string>(0).value() + " " + std::to_string(row.Get<std::uint64_t>(1).value() == id) +
                   " " + row.Get<std::string>(2).value() + " " + row.Get<std::string>(3).value() + " " +
                   row.Get<std::string>(4).value());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "sign_in_succeeded 1 registration  ",
                      "sign_in_failed 1 password 198.51.100.66 curl/8",
                      "sign_in_failed 0 unknown 198.51.100.66 curl/8",
                      "sign_in_succeeded 1 password 203.0.113.1 Laptop/1",
                      "refresh_reuse_detected 1  198.51.100.66 curl/8",
                      "session_ended 1 logout 203.0.113.1 Laptop/1",
                      "password_reset_requested 1  203.0.113.1 Laptop/1",
                      "sign_in_succeeded 1 password 203.0.113.1 Laptop/1",
                      "password_reset_completed 1  203.0.113.1 Laptop/1",
                      "session_ended 1 all  ",
                  }));
  for (const std::string& secret : {first.RefreshToken, login->RefreshToken, rotated->RefreshToken, *reset,
                                    auth::hashToken(login->RefreshToken), auth::hashToken(*reset)}) {
    auto hit = pool().QueryRow(
        "SELECT COUNT(*) FROM kelvra_auth_events WHERE CONCAT_WS('|', event, detail, ip, user_agent) LIKE ?",
        {"%" + secret.substr(0, 16) + "%"});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Get<std::int64_t>(0).value(), 0);
  }
}

TEST_F(AuthServiceTest, RevocationIsQuietAndExact) {
  const auto a = verifiedCustomer("rev@x.test");
  const auto b = svc().Login({.Email = "rev@x.test", .Password = kPassword});
  ASSERT_TRUE(b);
  const auto id = idOf("rev@x.test");
  svc().RevokeRefreshToken("");
  svc().RevokeRefreshToken("not-a-token");
  EXPECT_EQ(refreshRows(id), 2);
  svc().RevokeRefreshToken(a.RefreshToken);
  EXPECT_EQ(refreshRows(id), 1);
  expectError(svc().RefreshToken(a.RefreshToken), rerr::ErrInvalidToken);
  EXPECT_TRUE(svc().RefreshToken(b->RefreshToken));
  svc().RevokeAllRefreshTokens(id);
  EXPECT_EQ(refreshRows(id), 0);
}

TEST_F(AuthServiceTest, ZeroLifetimeTokenIsAlreadyExpired) {
  verifiedCustomer("zero@x.test");
  auto zero = testsupport::MakeAuthEnv(false);
  zero->auth.JWTExpiration = 0;
  const auto svc0 = zero->Service(db_->Shared());
  const auto r = svc0.Login({.Email = "zero@x.test", .Password = kPassword});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Response.ExpiresIn, 0);
  // exp is the start of the issuing second; wait until that second is surely over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  expectError(svc0.ValidateToken(r->Response.AccessToken), rerr::ErrTokenExpired);
}

TEST_F(AuthServiceTest, EmptySecretSignsNothingAndAcceptsNothing) {
  const auto good = verifiedCustomer("nosecret@x.test");
  auto empty = testsupport::MakeAuthEnv(false);
  empty->auth.JWTSecret.clear();
  const auto svc0 = empty->Service(db_->Shared());
  expectInternal(svc0.Login({.Email = "nosecret@x.test", .Password = kPassword}), "failed to generate access token: ");
  expectError(svc0.ValidateToken(good.Response.AccessToken), rerr::ErrInvalidToken);
}

TEST_F(AuthServiceTest, WithoutDatabaseEveryFlowFailsAsInternalError) {
  auto env = testsupport::MakeAuthEnv(false);
  const auto none = env->Service(nullptr);
  expectInternal(none.GetUserByID(1), "database error: ");
  expectInternal(none.Login({.Email = "a@x.test", .Password = kPassword}), "database error: ");
  expectInternal(none.Register(registration("a@x.test")), "failed to create user: ");
  expectInternal(none.RefreshToken(std::string(64, 'a')), "database error: ");
  expectInternal(none.RequestPasswordReset("a@x.test"), "database error: ");
  expectInternal(none.ResetPassword("t", kPassword), "database error: ");
  expectInternal(none.CompleteRegistration({.Token = "t"}), "database error: ");
  none.RevokeRefreshToken("x");
  none.RevokeAllRefreshTokens(1);
}

TEST_F(AuthServiceTest, GetUserByID) {
  verifiedCustomer("byid@x.test");
  const auto id = idOf("byid@x.test");
  const auto c = svc().GetUserByID(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Email, "byid@x.test");
  expectError(svc().GetUserByID(id + 1000), rerr::ErrUserNotFound);
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {id}));
  expectError(svc().GetUserByID(id), rerr::ErrUserNotFound);
}

}  // namespace
