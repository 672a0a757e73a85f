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
#include <chrono>
#include <cctype>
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
    return model::RegisterRequest{.ErrorMsg = {}, .Email = email, .Password = kPassword,
                                  .ConfirmPassword = kPassword, .FirstName = "Ann", .LastName = "Lee", .Lang = lang};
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
  std::int64_t refreshRows(std::uint64_t customerID) {
    auto row = pool().QueryRow("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE customer_id = ?", {customerID});
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  // True when some cell of some customer row or refresh-token row holds `text`.
  bool storedAnywhere(const std::string& text) {
    for (const char* table : {"SELECT * FROM kelvra_customers", "SELECT * FROM kelvra_refresh_tokens"}) {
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
      {"first name of 101 letters", [](auto& r, const auto& l) { r.FirstName = repeat(l, 101); }, &rerr::ErrNameTooLong},
      {"last name of 101 letters", [](auto& r, const auto&) { r.LastName = std::string(101, 'a'); },
       &rerr::ErrNameTooLong},
      {"name that is not UTF-8", [](auto& r, const auto&) { r.LastName = "Lee\xff"; }, &rerr::ErrInvalidBody},
      {"lang of 10", [](auto& r, const auto&) { r.Lang = "abcdefghij"; }, nullptr},
      {"lang of 11", [](auto& r, const auto&) { r.Lang = "abcdefghijk"; }, &rerr::ErrLangTooLong},
      {"address of 255", [](auto& r, const auto& l) { r.Email = repeat(l, 245) + "@x.test" + "abc"; }, nullptr},
      {"address of 256", [](auto& r, const auto& l) { r.Email = repeat(l, 246) + "@x.test" + "abc"; },
       &rerr::ErrEmailTooLong},
      {"address of 255 after trimming", [](auto& r, const auto&) { r.Email = "  " + std::string(245, 'b') + "@x.testabc "; },
       nullptr},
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
  EXPECT_TRUE(errors[0].starts_with("ERROR email not sent message=verification recipient_domain=x.test error=")) << errors[0];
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
  ASSERT_TRUE(pool().Exec(
      "UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 DAY, email_verified = "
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
  ASSERT_TRUE(pool().Exec(
      "UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = 'late@x.test'"));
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
  expectError(svc().RefreshToken(first.RefreshToken), rerr::ErrInvalidToken);
  EXPECT_TRUE(svc().ValidateToken(first.Response.AccessToken)) << "access tokens live on until exp";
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
      "SELECT COUNT(*) FROM kelvra_customers WHERE password_reset_token <> '' OR last_password_reset_request IS NOT NULL");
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
  expectError(svc().RefreshToken(first.RefreshToken), rerr::ErrInvalidToken);  // used up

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
  ASSERT_TRUE(pool().Exec("UPDATE kelvra_refresh_tokens SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE token_hash = ?",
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

TEST_F(AuthServiceTest, RacingRotationsOfOneTokenLetExactlyOneThrough) {
  const auto first = verifiedCustomer("race@x.test");
  constexpr int kRacers = 16;
  std::atomic<int> ok{0};
  std::atomic<int> invalid{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      const auto r = svc().RefreshToken(first.RefreshToken);
      if (r) {
        ++ok;
      } else if (errors::Is(r.error(), rerr::ErrInvalidToken)) {
        ++invalid;
      }
    });
  }
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(invalid.load(), kRacers - 1);
  EXPECT_EQ(refreshRows(idOf("race@x.test")), 1);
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
