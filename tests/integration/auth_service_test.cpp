// The authentication service against a real database, with its mails caught by an SMTP stand-in
// and its tokens and password hashes checked by independent implementations.

#include "db/mariadb.h"
#include "service/authService/auth.h"
#include "service/authService/jwt.h"
#include "service/authService/tokens.h"
#include "utils/responseErrors/response_errors.h"

#include "support/auth_env.h"
#include "support/proclog_capture.h"
#include "support/test_database.h"

#include <async/run_sync.h>
#include <sql/errors.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace auth = service::authService;
namespace rerr = utils::responseErrors;
using Clock = std::chrono::system_clock;

// Meets the password rules that Register enforces, so a refusal in a test comes from what that
// test changed. Several tests use Sturdy-Pass-43, one character away, as the wrong password.
constexpr const char* kPassword = "Sturdy-Pass-42";

class AuthServiceTest : public ::testing::Test {
 protected:
  // The order matters: the service is built from the environment and the database, so both must
  // exist first. svc_ stays empty if SetUp ends early, which is why it is an optional.
  void SetUp() override {
    KELVRA_TEST_DATABASE_OR_SKIP(db_);
    db::SetForTesting(db_->Shared());
    env_ = testsupport::MakeAuthEnv();
    svc_.emplace(env_->Service(db_->Shared()));
  }
  // GoogleTest calls TearDown even when SetUp ended early, so this must not touch db_, env_ or
  // svc_, which may still be empty.
  void TearDown() override { db::SetForTesting(nullptr); }

  // Dereferences the optional without a check; it holds a value once SetUp has run to its end, and
  // GoogleTest does not run a test body after a skipped or fatally failed SetUp.
  const auth::AuthService& Svc() const { return *svc_; }
  sql::Pool& Pool() { return db_->Pool(); }

  // Password and ConfirmPassword start equal, so a test that wants another valid password has to
  // set both. An empty lang is accepted: the end-to-end test finds such a customer stored with
  // "en" and its link under /en/.
  model::RegisterRequest Registration(const std::string& email, const std::string& lang = "") const {
    return model::RegisterRequest{.ErrorMsg = {},
                                  .Email = email,
                                  .Password = kPassword,
                                  .ConfirmPassword = kPassword,
                                  .FirstName = "Ann",
                                  .LastName = "Lee",
                                  .Lang = lang};
  }

  // The messages received so far; waits until there are `n`.
  std::vector<testsupport::SmtpSession> Mails(std::size_t n) { return env_->smtp->WaitForSessions(n); }
  // Used to show that no mail went out: a test reads the count, runs the flow and compares.
  // Waiting for messages cannot show that, since it only tells when enough have arrived.
  int Connections() const { return env_->smtp->Connections(); }

  // Registers and completes the registration; returns the sign-in and leaves sentMails_ counted.
  auth::SignInResult VerifiedCustomer(const std::string& email) {
    EXPECT_TRUE(async::RunSync(Svc().Register(Registration(email))));
    // The count goes up before the wait, so back() is the mail of this registration and not an
    // earlier one. For the first customer this waits for one message and the helper ends with
    // sentMails_ at 2; a second customer waits for three.
    const auto got = Mails(++sentMails_);
    const auto token = testsupport::LinkToken(got.back().mail.body, "verify-email");
    EXPECT_TRUE(token);
    auto signIn = async::RunSync(Svc().CompleteRegistration({.Token = token.value_or("")}));
    EXPECT_TRUE(signIn) << (signIn ? "" : signIn.error().Text());
    // Counted but not waited for: the next Mails(++sentMails_) includes it. Without this step that
    // call would be satisfied one message too early, and back() could be the notice instead of the
    // mail the test wants.
    ++sentMails_;  // the administrator's notice
    // On failure the EXPECT above has already marked the test, and the caller gets an empty
    // sign-in, so the test goes on to its own checks instead of reading a missing value.
    return signIn ? std::move(*signIn) : auth::SignInResult{};
  }

  // Returns 0 when no row matches or the query fails, which tests use as "nothing stored". There
  // is no filter on deleted_at, so a soft-deleted customer is still found. The address has to be
  // given in its stored, normalised form.
  std::uint64_t IdOf(const std::string& email) {
    auto row = Pool().QueryRow("SELECT id FROM kelvra_customers WHERE email = ?", {email});
    return row ? row->Get<std::uint64_t>(0).value() : 0;
  }
  // The customer's refresh tokens that can still be exchanged (rotated ones are kept to spot replays).
  std::int64_t RefreshRows(std::uint64_t customerID) {
    // A successful rotation leaves the old row in place with rotated_at set, so a plain count
    // would grow with each refresh. With the filter, one sign-in followed by one refresh still
    // counts as 1.
    auto row = Pool().QueryRow(
        "SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE customer_id = ? AND rotated_at IS NULL", {customerID});
    // A failed query gives -1, which cannot equal a count that a test expects, so it shows up as a
    // failure and does not pass for "no tokens".
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  // Counts sessions, not tokens: a rotation stays in its session, so this number does not move on
  // refresh while the token rows do. As in RefreshRows, -1 stands for a failed query.
  std::int64_t SessionRows(std::uint64_t customerID) {
    auto row = Pool().QueryRow("SELECT COUNT(*) FROM kelvra_sessions WHERE customer_id = ?", {customerID});
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  // A service on the same database whose rotated tokens have `grace` to be presented again.
  auth::AuthService WithReuseInterval(std::chrono::nanoseconds grace) {
    // The new environment has mail off and takes over the auth settings of env_, so tokens from
    // Svc() are valid here too and the grace is the one difference that counts. Each call replaces
    // graceEnv_ and destroys the previous one, so a test should be done with an earlier service
    // from this helper before asking for another.
    graceEnv_ = testsupport::MakeAuthEnv(false);
    graceEnv_->auth = env_->auth;
    graceEnv_->auth.RefreshReuseInterval = grace;
    return graceEnv_->Service(db_->Shared());
  }
  // True when some cell of some customer, refresh-token, session or audit row holds `text`.
  bool StoredAnywhere(const std::string& text) {
    // SELECT * keeps the search complete when a column is added to one of these tables. A new
    // table that could hold a token has to be added to this list by hand.
    for (const char* table : {"SELECT * FROM kelvra_customers", "SELECT * FROM kelvra_refresh_tokens",
                              "SELECT * FROM kelvra_sessions", "SELECT * FROM kelvra_auth_events"}) {
      auto rows = Pool().Query(table);
      // Callers expect false, so a failed query must be reported here; skipping it silently would
      // look just like "not stored".
      EXPECT_TRUE(rows);
      if (!rows) continue;
      for (const auto& row : *rows) {
        for (const auto& v : row.Values()) {
          // Two levels are checked: whether the value could be read as a string at all, and
          // whether it holds one. Cells that fail either check are passed over. A partial match
          // counts, so a token embedded in a longer text is found as well.
          auto s = v.String();
          if (s && *s && (*s)->find(text) != std::string::npos) return true;
        }
      }
    }
    return false;
  }

  // Members are destroyed in reverse order, so the service goes before the environments and the
  // database it was built from. Keep db_ first and svc_ after the environments.
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<testsupport::AuthEnv> env_;
  std::unique_ptr<testsupport::AuthEnv> graceEnv_;
  std::optional<auth::AuthService> svc_;
  // The number of mails the service should have sent so far, kept by hand. A test that uses it
  // must raise it for each mail its flows cause, the administrator's notice included, or later
  // waits return the wrong message.
  std::size_t sentMails_ = 0;
};

// Repeats a whole unit, which std::string(n, char) cannot do for a letter of more than one byte:
// the two-byte letter taken 100 times gives 100 characters in 200 bytes.
std::string Repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Takes any result type with an error() member, so one helper serves flows that return different
// values. The ASSERT returns from this helper only; the calling test is marked as failed but goes
// on. errors::Is decides the match, so the texts appear in the message and are not compared.
void ExpectError(const auto& result, const errors::Error& want) {
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), want)) << "got: " << result.error().Text() << ", want: " << want.Text();
}

// For failures that have no error constant of their own: the status must be 500 and the text must
// begin with the step that failed. What follows the prefix comes from the cause and is left
// unchecked.
void ExpectInternal(const auto& result, std::string_view prefix) {
  ASSERT_FALSE(result);
  EXPECT_EQ(rerr::GetErrorStatus(result.error()), 500) << result.error().Text();
  EXPECT_TRUE(result.error().Text().starts_with(prefix)) << result.error().Text();
}

TEST_F(AuthServiceTest, RegistrationVerificationAndSignInEndToEnd) {
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("ann@x.test"))));
  auto got = Mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcptTo, "<ann@x.test>");
  const auto raw = testsupport::LinkToken(got[0].mail.body, "verify-email");
  ASSERT_TRUE(raw) << got[0].mail.body;
  // The link carries the customer's language as its first path segment, here "en" although the
  // registration named none.
  EXPECT_NE(got[0].mail.body.find("https://app.kelvra.test/en/verify-email?token=" + *raw), std::string::npos);

  // Only the digest is stored; the raw token is nowhere in the database.
  auto row = Pool().QueryRow(
      "SELECT email_verification_token, email_verification_expires, password, is_active, email_verified, lang, "
      "role, provider FROM kelvra_customers WHERE email = 'ann@x.test'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), auth::hashToken(*raw));
  EXPECT_FALSE(StoredAnywhere(*raw));
  const auto expires = row->Get<Clock::time_point>(1).value();
  // The expiry is compared with this process's clock, and some time passes between the
  // registration and this line. Five minutes of tolerance absorbs that while still telling 24
  // hours from any other plausible lifetime.
  EXPECT_LT(std::chrono::abs(expires - (Clock::now() + std::chrono::hours(24))), std::chrono::minutes(5));
  const auto hash = row->Get<std::string>(2).value();
  // In the bcrypt format "$2a$" is the variant and "10" the cost, and a full hash is 60 characters
  // long. A changed cost or a truncated column fails here.
  EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(row->Get<bool>(3).value());
  EXPECT_FALSE(row->Get<bool>(4).value());
  EXPECT_EQ(row->Get<std::string>(5).value(), "en");
  EXPECT_EQ(row->Get<std::string>(6).value(), "user");
  EXPECT_EQ(row->Get<std::string>(7).value(), "local");

  std::string problem;
  EXPECT_TRUE(testsupport::JudgeBcrypt(hash, kPassword, &problem)) << problem;
  // False alone could also mean that the judge could not run. The empty problem text on the next
  // line shows that it did run and refused the password.
  EXPECT_FALSE(testsupport::JudgeBcrypt(hash, "Sturdy-Pass-43", &problem));
  EXPECT_EQ(problem, "");

  // Not verified yet: told only with the right password.
  ExpectError(async::RunSync(Svc().Login({.Email = "ann@x.test", .Password = "wrong"})), rerr::ErrInvalidCredentials);
  ExpectError(async::RunSync(Svc().Login({.Email = "ann@x.test", .Password = kPassword})), rerr::ErrEmailNotVerified);
  // The stored digest is not a token.
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = auth::hashToken(*raw)})),
              rerr::ErrInvalidVerificationToken);

  // Succeeds although the digest was refused just before, so a failed attempt does not use up the
  // customer's pending token.
  const auto signIn = async::RunSync(Svc().CompleteRegistration({.Token = *raw}));
  ASSERT_TRUE(signIn) << signIn.error().Text();
  got = Mails(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].rcptTo, "<admin@kelvra.test>");
  EXPECT_NE(got[1].mail.body.find("ann@x.test"), std::string::npos);
  EXPECT_NE(got[1].mail.body.find("Ann Lee"), std::string::npos);

  // The access token is good for 900 seconds, and the same figure must come back below as the
  // difference between the exp and iat claims, so the reply and the token cannot drift apart
  // unnoticed.
  const auto& r = signIn->Response;
  EXPECT_EQ(r.TokenType, "Bearer");
  EXPECT_EQ(r.ExpiresIn, 900);
  EXPECT_EQ(r.User.Email, "ann@x.test");
  EXPECT_EQ(r.User.Username, "");
  EXPECT_EQ(r.User.UserID, IdOf("ann@x.test"));
  ASSERT_EQ(signIn->RefreshToken.size(), 64u);
  EXPECT_FALSE(StoredAnywhere(signIn->RefreshToken));
  // The lookup by digest shows that the row belongs to exactly this token, complementing the
  // search above, which shows that the raw value is absent.
  auto stored = Pool().QueryRow("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE token_hash = ?",
                                {auth::hashToken(signIn->RefreshToken)});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Get<std::int64_t>(0).value(), 1);

  // An independent JWT library accepts our token and reads the same claims.
  const auto judged = testsupport::JudgeJWT(r.AccessToken, env_->auth.JWTSecret, &problem);
  ASSERT_TRUE(judged) << problem;
  const auto j = nlohmann::json::parse(*judged);
  EXPECT_EQ(j["header"], (nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}));
  // The reply's Username is empty, yet the username claim holds the address. Whoever reads the
  // claim therefore gets a non-empty name for a customer who has set none.
  EXPECT_EQ(j["payload"]["user_id"], r.User.UserID);
  EXPECT_EQ(j["payload"]["email"], "ann@x.test");
  EXPECT_EQ(j["payload"]["username"], "ann@x.test");
  EXPECT_EQ(j["payload"]["customer_role"], "user");
  EXPECT_EQ(j["payload"]["exp"].get<std::int64_t>() - j["payload"]["iat"].get<std::int64_t>(), 900);
  // The counterpart of the acceptance above: with one character added to the secret the same token
  // must fail, otherwise the judge would prove nothing about the signature.
  EXPECT_FALSE(testsupport::JudgeJWT(r.AccessToken, env_->auth.JWTSecret + "x", &problem)) << "wrong key refused";

  const auto claims = Svc().ValidateToken(r.AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, r.User.UserID);

  // Completion sets the verified flag and clears both the token and its expiry, while
  // last_login_at stays NULL until the log-in further down sets it.
  row = Pool().QueryRow(
      "SELECT email_verified, is_active, email_verification_token, email_verification_expires IS NULL, last_login_at "
      "FROM kelvra_customers WHERE email = 'ann@x.test'");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<bool>(0).value());
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_EQ(row->Get<std::string>(2).value(), "");
  EXPECT_TRUE(row->Get<bool>(3).value());
  EXPECT_FALSE(row->Get<std::optional<Clock::time_point>>(4).value()) << "completion is no log-in";

  // The token is single-use.
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = *raw})), rerr::ErrInvalidVerificationToken);

  const auto login = async::RunSync(Svc().Login({.Email = "ann@x.test", .Password = kPassword}));
  ASSERT_TRUE(login) << login.error().Text();
  row = Pool().QueryRow("SELECT last_login_at FROM kelvra_customers WHERE email = 'ann@x.test'");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Get<std::optional<Clock::time_point>>(0).value());
}

TEST_F(AuthServiceTest, RegistrationChecksInOrder) {
  VerifiedCustomer("taken@x.test");
  // This request breaks three rules at once: the address is taken, the passwords differ and the
  // new one is too weak. The answer shows which check comes first, and the next request, with a
  // free address, shows that the mismatch is reported before the weakness.
  auto req = Registration("taken@x.test");
  req.ConfirmPassword = "something else";
  req.Password = "short";
  ExpectError(async::RunSync(Svc().Register(req)), rerr::ErrEmailExists);

  req = Registration("new@x.test");
  req.ConfirmPassword = "Sturdy-Pass-43";
  req.Password = "x";
  ExpectError(async::RunSync(Svc().Register(req)), rerr::ErrPasswordsDoNotMatch);

  struct Case {
    std::string password;
    const errors::Error* want;  // nullptr: registered
  };
  // 3 + 70 = 73 bytes, one more than the 72 that bcrypt reads. It has upper case, lower case and a
  // digit, so nothing but its length can be the reason for the refusal.
  const std::string over72 = "Aa1" + std::string(70, 'x');
  // The first has all three kinds of character but only 9 of them, the second has 10 but no
  // capital, and the third has 10 and all kinds. Each refused one differs from the accepted one by
  // a single property.
  for (const auto& c : std::vector<Case>{{"Abcdefgh1", &rerr::ErrInvalidPassword},
                                         {"abcdefgh12", &rerr::ErrInvalidPassword},
                                         {"Abcdefgh12", nullptr}}) {
    req = Registration("p" + std::to_string(c.password.size()) + c.password + "@x.test");
    req.Password = req.ConfirmPassword = c.password;
    const auto r = async::RunSync(Svc().Register(req));
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.password;
    } else {
      ExpectError(r, *c.want);
    }
  }
  // More than bcrypt can take is a password error, not an internal one; past 72 bytes its own.
  for (const auto& [password, want] : std::vector<std::pair<std::string, const errors::Error*>>{
           {over72, &rerr::ErrPasswordTooManyBytes},
           {std::string("Abcdefgh12\0tail", 15), &rerr::ErrInvalidPassword}}) {
    req = Registration("long@x.test");
    req.Password = req.ConfirmPassword = password;
    ExpectError(async::RunSync(Svc().Register(req)), *want);
  }
  EXPECT_EQ(IdOf("long@x.test"), 0u) << "nothing stored";

  // A soft-deleted customer still holds its address: the same answer as for any taken one.
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE email = 'taken@x.test'"));
  ExpectError(async::RunSync(Svc().Register(Registration("taken@x.test"))), rerr::ErrEmailExists);
}

// Every field is held to its column before anything reaches the database; the address is kept
// in normal form.
TEST_F(AuthServiceTest, RegistrationRefusesWhatTheColumnsCannotHold) {
  const std::string pl = "\xc5\x82";  // a two-byte letter: limits count characters, not bytes
  // Each case edits one field of an otherwise valid request. The editor is a plain function
  // pointer, so the lambdas cannot capture anything; that is why the two-byte letter is passed in
  // as an argument.
  struct Case {
    const char* name;
    void (*edit)(model::RegisterRequest&, const std::string&);
    const errors::Error* want;  // nullptr: registered
  };
  // Limits are tried in pairs, at the last accepted value and one beyond. For addresses there are
  // two: 122 two-byte letters plus 10 ASCII characters make 244 + 10 = 254 octets and pass, one
  // more octet is an invalid address, and 246 letters plus 10 make 256 characters, which is
  // reported as too long.
  const std::vector<Case> cases = {
      {"first name of 100 letters", [](auto& r, const auto& l) { r.FirstName = Repeat(l, 100); }, nullptr},
      {"first name of 101 letters", [](auto& r, const auto& l) { r.FirstName = Repeat(l, 101); },
       &rerr::ErrNameTooLong},
      {"last name of 101 letters", [](auto& r, const auto&) { r.LastName = std::string(101, 'a'); },
       &rerr::ErrNameTooLong},
      {"name that is not UTF-8", [](auto& r, const auto&) { r.LastName = "Lee\xff"; }, &rerr::ErrInvalidBody},
      {"lang of 10", [](auto& r, const auto&) { r.Lang = "abcdefghij"; }, nullptr},
      {"lang of 11", [](auto& r, const auto&) { r.Lang = "abcdefghijk"; }, &rerr::ErrLangTooLong},
      // A mail path holds 254 octets, which two-byte letters fill at 132 characters.
      {"address of 254 octets", [](auto& r, const auto& l) { r.Email = Repeat(l, 122) + "@x.test" + "abc"; }, nullptr},
      {"address of 255 octets", [](auto& r, const auto& l) { r.Email = Repeat(l, 122) + "a@x.test" + "abc"; },
       &rerr::ErrInvalidEmail},
      {"address of 256", [](auto& r, const auto& l) { r.Email = Repeat(l, 246) + "@x.test" + "abc"; },
       &rerr::ErrEmailTooLong},
      {"address of 254 after trimming",
       [](auto& r, const auto&) { r.Email = "  " + std::string(244, 'b') + "@x.testabc "; }, nullptr},
      {"address that is not UTF-8", [](auto& r, const auto&) { r.Email = "\xc3(@x.test"; }, &rerr::ErrInvalidBody},
      {"address of blanks", [](auto& r, const auto&) { r.Email = "   "; }, &rerr::ErrEmailPasswordRequired},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh address for each case, so that an accepted registration cannot make a later case
    // fail as already taken. Cases about the address overwrite it.
    auto req = Registration("limits" + std::to_string(n++) + "@x.test");
    c.edit(req, pl);
    const auto r = async::RunSync(Svc().Register(req));
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().Text());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.name << ": " << r.error().Text();
    }
  }

  // Trimmed, ASCII letters lower-cased, everything else as given.
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("  Mixed.Case\xc3\x89@X.Test\t"))));
  // The lookup uses the form expected in the table: blanks gone, ASCII lower-cased, and the
  // capital accented letter (bytes c3 89) untouched. Lower-casing by Unicode rules would have
  // stored c3 a9, which is the separate customer registered at the end of this test.
  EXPECT_NE(IdOf("mixed.case\xc3\x89@x.test"), 0u);
  ExpectError(async::RunSync(Svc().Register(Registration("MIXED.case\xc3\x89@x.test"))), rerr::ErrEmailExists);
  // An accent is a different address.
  EXPECT_TRUE(async::RunSync(Svc().Register(Registration("mixed.case\xc3\xa9@x.test"))));
}

TEST_F(AuthServiceTest, RegistrationLanguageAndMailFailures) {
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("pl@x.test", "pl"))));
  auto got = Mails(1);
  EXPECT_NE(got.back().mail.body.find("https://app.kelvra.test/pl/verify-email?token="), std::string::npos);
  auto row = Pool().QueryRow("SELECT lang FROM kelvra_customers WHERE email = 'pl@x.test'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), "pl");

  // Mail off, or the server gone: the registration stands all the same; only the lost mail is
  // logged.
  testsupport::ProclogCapture log;
  auto off = testsupport::MakeAuthEnv(false);
  EXPECT_TRUE(async::RunSync(off->Service(db_->Shared()).Register(Registration("off@x.test"))));
  EXPECT_TRUE(log.Errors().empty()) << log.Text();
  auto gone = testsupport::MakeAuthEnv(true);
  const int port = gone->smtp->Port();
  gone->smtp.reset();
  gone->email.SMTPPort = port;
  EXPECT_TRUE(async::RunSync(gone->Service(db_->Shared()).Register(Registration("gone@x.test"))));
  const auto errors = log.Errors();
  // Exactly one error for both registrations together. The line names the recipient's domain and
  // not the whole address, so a lost mail does not put the customer's address in the log.
  ASSERT_EQ(errors.size(), 1u) << log.Text();
  EXPECT_TRUE(errors[0].starts_with("ERROR email not sent message=verification recipient_domain=x.test error="))
      << errors[0];
  EXPECT_NE(IdOf("off@x.test"), 0u);
  EXPECT_NE(IdOf("gone@x.test"), 0u);
}

TEST_F(AuthServiceTest, LoginRefusals) {
  VerifiedCustomer("login@x.test");
  ExpectError(async::RunSync(Svc().Login({.Email = "nobody@x.test", .Password = kPassword})),
              rerr::ErrInvalidCredentials);
  ExpectError(async::RunSync(Svc().Login({.Email = "login@x.test", .Password = "Sturdy-Pass-43"})),
              rerr::ErrInvalidCredentials);
  ExpectError(async::RunSync(Svc().Login({.Email = "login@x.test", .Password = ""})), rerr::ErrInvalidCredentials);
  // The address in any ASCII case and with blanks around it is the same; with an accent it is not.
  EXPECT_TRUE(async::RunSync(Svc().Login({.Email = " LOGIN@x.Test ", .Password = kPassword})));
  ExpectError(async::RunSync(Svc().Login({.Email = "l\xc3\xb3gin@x.test", .Password = kPassword})),
              rerr::ErrInvalidCredentials);
  // The address is 307 characters long. It is turned down by the length check with an error of its
  // own, before the question of valid credentials comes up.
  ExpectError(async::RunSync(Svc().Login({.Email = std::string(300, 'a') + "@x.test", .Password = kPassword})),
              rerr::ErrEmailTooLong);

  // The account's state is told only to whoever has its password.
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("unverified-login@x.test"))));
  // Waits for the verification mail and keeps sentMails_ in step: 2 from VerifiedCustomer, 3 now.
  Mails(++sentMails_);
  ExpectError(async::RunSync(Svc().Login({.Email = "unverified-login@x.test", .Password = "wrong"})),
              rerr::ErrInvalidCredentials);
  ExpectError(async::RunSync(Svc().Login({.Email = "unverified-login@x.test", .Password = kPassword})),
              rerr::ErrEmailNotVerified);
  // The wrong password is tried before the right one on the same deactivated account. Only the
  // second answer may mention the inactive state, just as for the unverified account above.
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET is_active = 0 WHERE email = 'login@x.test'"));
  ExpectError(async::RunSync(Svc().Login({.Email = "login@x.test", .Password = "wrong"})), rerr::ErrInvalidCredentials);
  ExpectError(async::RunSync(Svc().Login({.Email = "login@x.test", .Password = kPassword})), rerr::ErrUserInactive);

  // An account made by Google sign-in has no hash: no password opens it.
  ASSERT_TRUE(Pool().Exec(
      "INSERT INTO kelvra_customers (email, password, provider, provider_id, is_active, email_verified, lang) "
      "VALUES ('g@x.test', '', 'google', 'g-1', 1, 1, 'en')"));
  ExpectError(async::RunSync(Svc().Login({.Email = "g@x.test", .Password = ""})), rerr::ErrInvalidCredentials);
  ExpectError(async::RunSync(Svc().Login({.Email = "g@x.test", .Password = kPassword})), rerr::ErrInvalidCredentials);
}

// An unknown address, an account without a password and a known one with a wrong password all
// pay for one bcrypt comparison, so the time of the refusal tells them apart no better than its text.
TEST_F(AuthServiceTest, RefusedLoginsTakeAboutTheSameTime) {
  VerifiedCustomer("timing@x.test");
  ASSERT_TRUE(Pool().Exec(
      "INSERT INTO kelvra_customers (email, password, provider, provider_id, is_active, email_verified, lang) "
      "VALUES ('timing-g@x.test', '', 'google', 'g-timing', 1, 1, 'en')"));
  const std::vector<std::string> emails = {"timing@x.test", "timing-nobody@x.test", "timing-g@x.test"};
  // One list of durations for each address, with the known account at index 0 as the yardstick.
  std::vector<std::vector<double>> took(emails.size());
  // The addresses take turns within a round, so a slow spell of the machine falls on all three and
  // not on one alone.
  for (int round = 0; round < 9; ++round) {
    for (std::size_t i = 0; i < emails.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      ExpectError(async::RunSync(Svc().Login({.Email = emails[i], .Password = "Wrong-Pass-000"})),
                  rerr::ErrInvalidCredentials);
      took[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  // Takes its argument by value, so sorting leaves the measurements as they were. Of nine values
  // it returns the one at index 4, with four on either side, so up to four slow outliers cannot
  // shift the result beyond the normal range.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double known = median(took[0]);
  // Without the stand-in comparison the others answer some forty times sooner; a factor of three
  // either way leaves room for a busy machine.
  for (std::size_t i = 1; i < emails.size(); ++i) {
    // If the known account takes 60 ms, the others must lie between 20 and 180 ms. The lower bound
    // catches a refusal that skips the comparison, the upper one a refusal that does extra work.
    EXPECT_GT(median(took[i]), known / 3) << emails[i] << " against " << known << " ms";
    EXPECT_LT(median(took[i]), known * 3) << emails[i] << " against " << known << " ms";
  }
}

// Whoever registers an address and never confirms it holds it only while the link is valid; then a
// new registration takes the account over. Nothing else is ever replaced.
TEST_F(AuthServiceTest, ExpiredUnverifiedRegistrationIsTakenOverByANewOne) {
  // The link's token is kept, because the test later has to show that it stops working once the
  // account has been taken over.
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("squat@x.test"))));
  const auto squatterLink = testsupport::LinkToken(Mails(++sentMails_).back().mail.body, "verify-email");
  ASSERT_TRUE(squatterLink);
  const auto id = IdOf("squat@x.test");
  ExpectError(async::RunSync(Svc().Register(Registration("squat@x.test"))), rerr::ErrEmailExists);  // still valid

  // Moves the stored expiry into the past instead of waiting a day. The row is otherwise
  // unchanged: local, unverified, and with its token still in place.
  ASSERT_TRUE(Pool().Exec(
      "UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE id = ?", {id}));
  // Differs from the first registration in letter case, blanks, language, name and password. The
  // address must still be recognised as the same, and the checks below look for each of the other
  // values in the account.
  auto owner = Registration(" Squat@X.test", "pl");
  owner.FirstName = "Olga";
  owner.Password = owner.ConfirmPassword = "Owner-Pass-123";
  ASSERT_TRUE(async::RunSync(Svc().Register(owner)));
  const auto ownerMail = Mails(++sentMails_).back();
  EXPECT_EQ(ownerMail.rcptTo, "<squat@x.test>");
  const auto ownerLink = testsupport::LinkToken(ownerMail.mail.body, "verify-email");
  ASSERT_TRUE(ownerLink);
  EXPECT_NE(*ownerLink, *squatterLink);
  EXPECT_EQ(IdOf("squat@x.test"), id) << "the same row, replaced";

  // The old link fails as invalid, not as expired: the takeover replaced the stored digest, so the
  // old token no longer matches any row.
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = *squatterLink})), rerr::ErrInvalidVerificationToken);
  const auto signIn = async::RunSync(Svc().CompleteRegistration({.Token = *ownerLink}));
  ASSERT_TRUE(signIn) << signIn.error().Text();
  ++sentMails_;
  EXPECT_EQ(signIn->Response.User.FirstName, "Olga");
  EXPECT_EQ(signIn->Response.User.Lang, "pl");
  // The first registrant's password must be gone along with the link, or that person could still
  // sign in to the account that the owner has confirmed.
  ExpectError(async::RunSync(Svc().Login({.Email = "squat@x.test", .Password = kPassword})),
              rerr::ErrInvalidCredentials);
  EXPECT_TRUE(async::RunSync(Svc().Login({.Email = "squat@x.test", .Password = "Owner-Pass-123"})));

  // Verified, or not local: taken, expired link or not.
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("kept-g@x.test"))));
  Mails(++sentMails_);
  ASSERT_TRUE(
      Pool().Exec("UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 DAY, email_verified = "
                  "(email = 'squat@x.test'), provider = IF(email = 'kept-g@x.test', 'google', provider) "
                  "WHERE email IN ('squat@x.test', 'kept-g@x.test')"));
  for (const char* email : {"squat@x.test", "kept-g@x.test"}) {
    ExpectError(async::RunSync(Svc().Register(Registration(email))), rerr::ErrEmailExists);
  }
}

TEST_F(AuthServiceTest, VerificationTokenExpiry) {
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("late@x.test"))));
  const auto raw = testsupport::LinkToken(Mails(1).back().mail.body, "verify-email");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(
      Pool().Exec("UPDATE kelvra_customers SET email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = "
                  "'late@x.test'"));
  // Asked twice on purpose: the refusal leaves the row as it is, so the customer is told again
  // that the link has expired and not that it is unknown.
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = *raw})), rerr::ErrVerificationTokenExpired);
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = *raw})),
              rerr::ErrVerificationTokenExpired);  // stays expired

  // No expiry applies without a date. A deactivated account has its address verified, but is
  // neither activated nor signed in.
  ASSERT_TRUE(Pool().Exec(
      "UPDATE kelvra_customers SET email_verification_expires = NULL, is_active = 0 WHERE email = 'late@x.test'"));
  const auto id = IdOf("late@x.test");
  // The error hides a partial success: the address is marked verified and the token used up
  // although no sign-in results. The lines below check that the flag changed, that is_active did
  // not, that no refresh token was issued and that the link does not work again.
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = *raw})), rerr::ErrUserInactive);
  auto row = Pool().QueryRow("SELECT is_active, email_verified FROM kelvra_customers WHERE email = 'late@x.test'");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Get<bool>(0).value());
  EXPECT_TRUE(row->Get<bool>(1).value());
  EXPECT_EQ(RefreshRows(id), 0);
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = *raw})),
              rerr::ErrInvalidVerificationToken);  // used up
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = "unknown"})), rerr::ErrInvalidVerificationToken);
  ExpectError(async::RunSync(Svc().CompleteRegistration({.Token = ""})), rerr::ErrInvalidVerificationToken);
}

TEST_F(AuthServiceTest, PasswordResetFlow) {
  const auto first = VerifiedCustomer("reset@x.test");
  const auto id = IdOf("reset@x.test");
  ASSERT_TRUE(async::RunSync(Svc().Login({.Email = "reset@x.test", .Password = kPassword})));
  // One token from completing the registration and one from the log-in. Two are needed so that the
  // later count of 0 proves that the reset revokes them all and not just the latest.
  EXPECT_EQ(RefreshRows(id), 2);

  ASSERT_TRUE(async::RunSync(Svc().RequestPasswordReset("reset@x.test")));
  auto got = Mails(++sentMails_);
  EXPECT_EQ(got.back().rcptTo, "<reset@x.test>");
  auto raw = testsupport::LinkToken(got.back().mail.body, "reset-password");
  ASSERT_TRUE(raw);
  EXPECT_NE(got.back().mail.body.find("https://app.kelvra.test/en/reset-password?token="), std::string::npos);
  EXPECT_FALSE(StoredAnywhere(*raw));

  // A second request within the hour: success, but no token and no mail.
  const int before = Connections();
  // The time of the last request is backdated to 10 minutes ago, inside the hour, so the limit
  // still applies. With 61 minutes, further down, it no longer does.
  ASSERT_TRUE(Pool().Exec(
      "UPDATE kelvra_customers SET last_password_reset_request = NOW(3) - INTERVAL 10 MINUTE WHERE id = ?", {id}));
  ASSERT_TRUE(async::RunSync(Svc().RequestPasswordReset("reset@x.test")));
  EXPECT_EQ(Connections(), before);
  auto row = Pool().QueryRow("SELECT password_reset_token FROM kelvra_customers WHERE id = ?", {id});
  ASSERT_TRUE(row);
  // The digest is unchanged, so the link already mailed keeps working. A skipped request must not
  // disturb it.
  EXPECT_EQ(row->Get<std::string>(0).value(), auth::hashToken(*raw));

  // After the hour a new token replaces the old one.
  ASSERT_TRUE(Pool().Exec(
      "UPDATE kelvra_customers SET last_password_reset_request = NOW(3) - INTERVAL 61 MINUTE WHERE id = ?", {id}));
  ASSERT_TRUE(async::RunSync(Svc().RequestPasswordReset("reset@x.test")));
  got = Mails(++sentMails_);
  const auto newer = testsupport::LinkToken(got.back().mail.body, "reset-password");
  ASSERT_TRUE(newer);
  EXPECT_NE(*newer, *raw);
  ExpectError(async::RunSync(Svc().ResetPassword(*raw, "Brand-New-Pass-1")), rerr::ErrInvalidResetToken);
  raw = newer;

  // Three refusals in a row: weak password, too many bytes, and the digest in place of the token.
  // None of them uses up the token, since the same raw value succeeds right after.
  ExpectError(async::RunSync(Svc().ResetPassword(*raw, "weak")), rerr::ErrInvalidPassword);
  ExpectError(async::RunSync(Svc().ResetPassword(*raw, "Aa1" + std::string(70, 'x'))), rerr::ErrPasswordTooManyBytes);
  ExpectError(async::RunSync(Svc().ResetPassword(auth::hashToken(*raw), "Brand-New-Pass-1")),
              rerr::ErrInvalidResetToken);
  ASSERT_TRUE(async::RunSync(Svc().ResetPassword(*raw, "Brand-New-Pass-1")));

  EXPECT_EQ(RefreshRows(id), 0) << "every refresh token revoked";
  EXPECT_EQ(SessionRows(id), 0) << "every session ended";
  ExpectError(async::RunSync(Svc().RefreshToken(first.RefreshToken)), rerr::ErrInvalidToken);
  // ValidateToken looks at the token alone and still accepts it until exp. Authenticate also
  // requires the session that the token names, so a caller that needs revocation to take effect at
  // once has to go through Authenticate.
  const auto claims = Svc().ValidateToken(first.Response.AccessToken);
  ASSERT_TRUE(claims) << "the signature and exp still hold";
  ExpectError(async::RunSync(Svc().Authenticate(*claims)), rerr::ErrInvalidToken);  // but its session has ended
  ExpectError(async::RunSync(Svc().Login({.Email = "reset@x.test", .Password = kPassword})),
              rerr::ErrInvalidCredentials);
  EXPECT_TRUE(async::RunSync(Svc().Login({.Email = "reset@x.test", .Password = "Brand-New-Pass-1"})));
  ExpectError(async::RunSync(Svc().ResetPassword(*raw, "Another-Pass-2")), rerr::ErrInvalidResetToken);  // single use

  // The token and its expiry are cleared, but the time of the last request is kept after a
  // completed reset.
  row = Pool().QueryRow(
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
  VerifiedCustomer("google@x.test");
  VerifiedCustomer("inactive@x.test");
  ASSERT_TRUE(async::RunSync(Svc().Register(Registration("unverified@x.test"))));
  // Waits until all five earlier mails have arrived (two for each verified customer, one for this
  // registration), so that a late one is not mistaken for a reset mail when the connections are
  // compared.
  Mails(++sentMails_);
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET provider = 'google' WHERE email = 'google@x.test'"));
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET is_active = 0 WHERE email = 'inactive@x.test'"));

  const int before = Connections();
  // Google account, deactivated, unverified and unknown. All four get the same success, so the
  // reply does not reveal which addresses have an account.
  for (const char* email : {"google@x.test", "inactive@x.test", "unverified@x.test", "nobody@x.test"}) {
    EXPECT_TRUE(async::RunSync(Svc().RequestPasswordReset(email))) << email;
  }
  EXPECT_EQ(Connections(), before) << "no mail";
  // Looks at the whole table and not at single addresses, so no other customer in it may have a
  // reset pending.
  auto row = Pool().QueryRow(
      "SELECT COUNT(*) FROM kelvra_customers WHERE password_reset_token <> '' OR last_password_reset_request IS NOT "
      "NULL");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int64_t>(0).value(), 0);
}

TEST_F(AuthServiceTest, ResetTokenExpiry) {
  VerifiedCustomer("exp@x.test");
  ASSERT_TRUE(async::RunSync(Svc().RequestPasswordReset("exp@x.test")));
  const auto raw = testsupport::LinkToken(Mails(++sentMails_).back().mail.body, "reset-password");
  ASSERT_TRUE(raw);
  // A missing date counts as expired here, the opposite of the verification token, for which a
  // NULL expiry means no limit.
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET password_reset_expires = NULL WHERE email = 'exp@x.test'"));
  ExpectError(async::RunSync(Svc().ResetPassword(*raw, "Brand-New-Pass-1")), rerr::ErrResetTokenExpired);
  ASSERT_TRUE(Pool().Exec(
      "UPDATE kelvra_customers SET password_reset_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = 'exp@x.test'"));
  ExpectError(async::RunSync(Svc().ResetPassword(*raw, "Brand-New-Pass-1")), rerr::ErrResetTokenExpired);
  ExpectError(async::RunSync(Svc().ResetPassword("", "Brand-New-Pass-1")), rerr::ErrInvalidResetToken);
}

TEST_F(AuthServiceTest, RefreshTokenRotation) {
  const auto first = VerifiedCustomer("rot@x.test");
  const auto id = IdOf("rot@x.test");

  const auto second = async::RunSync(Svc().RefreshToken(first.RefreshToken));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->RefreshToken, first.RefreshToken);
  EXPECT_EQ(second->Response.User.UserID, id);
  // Two rows exist by now, but the first is marked as rotated and so is not counted.
  EXPECT_EQ(RefreshRows(id), 1);
  EXPECT_EQ(second->SessionID, first.SessionID) << "rotation stays in the session";
  // Presenting the used-up token again is covered by the replay test: it ends the session.

  std::string upper = second->RefreshToken;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ExpectError(async::RunSync(Svc().RefreshToken(upper)), rerr::ErrInvalidToken);

  // Inactive or unverified owner: refused, the token stays usable for later.
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET is_active = 0 WHERE id = ?", {id}));
  ExpectError(async::RunSync(Svc().RefreshToken(second->RefreshToken)), rerr::ErrUserInactive);
  // Reactivates the customer in the same statement, so that the missing verification is the one
  // remaining reason for a refusal.
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET is_active = 1, email_verified = 0 WHERE id = ?", {id}));
  ExpectError(async::RunSync(Svc().RefreshToken(second->RefreshToken)), rerr::ErrEmailNotVerified);
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET email_verified = 1 WHERE id = ?", {id}));
  // The same token has now been refused twice and still works: a refusal over the owner's state
  // neither rotates it nor ends its session.
  auto third = async::RunSync(Svc().RefreshToken(second->RefreshToken));
  ASSERT_TRUE(third) << third.error().Text();

  // Expired: refused and removed, so the next try does not even find it.
  ASSERT_TRUE(
      Pool().Exec("UPDATE kelvra_refresh_tokens SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE token_hash = ?",
                  {auth::hashToken(third->RefreshToken)}));
  ExpectError(async::RunSync(Svc().RefreshToken(third->RefreshToken)), rerr::ErrTokenExpired);
  EXPECT_EQ(RefreshRows(id), 0);
  ExpectError(async::RunSync(Svc().RefreshToken(third->RefreshToken)), rerr::ErrInvalidToken);

  // Soft-deleted owner.
  auto login = async::RunSync(Svc().Login({.Email = "rot@x.test", .Password = kPassword}));
  ASSERT_TRUE(login);
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {id}));
  ExpectError(async::RunSync(Svc().RefreshToken(login->RefreshToken)), rerr::ErrUserNotFound);
  // The refusal for a deleted owner leaves the token row in place, unlike the expired token above,
  // whose row was removed.
  EXPECT_EQ(RefreshRows(id), 1);
}

// Of racing requests with one token exactly one rotates it; the rest are replays. Within the
// grace one of them gets a fresh token of the same session and the others nothing, so that the
// session keeps one live token; without it they end the session, so that nobody is left holding
// a live token.
TEST_F(AuthServiceTest, RacingRotationsOfOneTokenLetExactlyOneThrough) {
  constexpr int kRacers = 16;
  for (const bool grace : {true, false}) {
    SCOPED_TRACE(grace ? "within the grace" : "without a grace");
    const std::string email = grace ? "race@x.test" : "race-nograce@x.test";
    const auto first = VerifiedCustomer(email);
    const auto id = IdOf(email);
    // An hour is far longer than the race can last, so each replay falls within the grace; zero
    // makes each one fall outside it. The outcome then does not depend on how fast the threads
    // run.
    const auto racing =
        WithReuseInterval(grace ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::nanoseconds(0));
    std::atomic<int> ok{0};
    std::atomic<int> invalid{0};
    std::atomic<bool> go{false};
    // Sized before the threads start and written by each at its own index, so no lock is needed. A
    // racer that got no token leaves its entry empty.
    std::vector<std::string> issued(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const auto r = async::RunSync(racing.RefreshToken(first.RefreshToken));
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
    // Read for both passes but checked only with the grace. Without it the session has ended and
    // taken its token rows along, so there is no mark to find.
    auto marked = Pool().QueryRow("SELECT rotated_at IS NOT NULL FROM kelvra_refresh_tokens WHERE token_hash = ?",
                                  {auth::hashToken(first.RefreshToken)});
    if (grace) {
      EXPECT_EQ(ok.load(), 2) << "the rotation, and one replay within the grace";
      EXPECT_EQ(invalid.load(), kRacers - 2);
      // std::unique finds neighbours that are equal, so the list is sorted first, and the empty
      // entries of refused racers are removed, or they would count as duplicates. If unique
      // returns end(), no token was issued twice.
      std::sort(issued.begin(), issued.end());
      issued.erase(std::remove(issued.begin(), issued.end(), std::string()), issued.end());
      EXPECT_EQ(std::unique(issued.begin(), issued.end()), issued.end()) << "every racer got a token of its own";
      EXPECT_EQ(RefreshRows(id), 1) << "a session holds one live token";
      EXPECT_EQ(SessionRows(id), 1);
      ASSERT_TRUE(marked);
      EXPECT_EQ(marked->Get<std::int64_t>(0).value(), 1);
    } else {
      EXPECT_LE(ok.load(), 1);
      // The sum makes sure that no racer failed in some other way, such as with a database error,
      // which neither counter would record: 16 threads must give 16 counted answers.
      EXPECT_EQ(ok.load() + invalid.load(), kRacers);
      EXPECT_EQ(RefreshRows(id), 0) << "the session ended with every token in it";
      EXPECT_EQ(SessionRows(id), 0);
      // A token may have been handed out just before a replay ended the session. It must be
      // useless by now, whoever holds it.
      for (const auto& token : issued) {
        if (!token.empty()) ExpectError(async::RunSync(racing.RefreshToken(token)), rerr::ErrInvalidToken);
      }
    }
  }
}

// A rotated token presented again: within the grace a fresh pair of the same session, and both
// branches keep working; after it the whole session ends, its newest token included, while the
// customer's other sessions live on.
TEST_F(AuthServiceTest, ReplayedRefreshTokenEndsItsSessionAfterTheGrace) {
  const auto first = VerifiedCustomer("replay@x.test");
  const auto id = IdOf("replay@x.test");
  const auto other = async::RunSync(Svc().Login({.Email = "replay@x.test", .Password = kPassword}));
  ASSERT_TRUE(other);
  ASSERT_NE(other->SessionID, first.SessionID);

  // Two services work on the same rows in this test: tabs allows an hour for a replay, Svc()
  // allows none. Which of them gets the token decides how the same replay is treated.
  const auto tabs = WithReuseInterval(std::chrono::hours(1));
  const auto tabA = async::RunSync(tabs.RefreshToken(first.RefreshToken));
  ASSERT_TRUE(tabA) << tabA.error().Text();
  const auto tabB = async::RunSync(tabs.RefreshToken(first.RefreshToken));
  ASSERT_TRUE(tabB) << tabB.error().Text();
  EXPECT_NE(tabA->RefreshToken, tabB->RefreshToken);
  EXPECT_EQ(tabB->SessionID, first.SessionID);
  // Both branches can go on although the session holds one live token at a time, as the racing
  // test shows: within the hour a token that is no longer the live one is still exchanged.
  const auto tabA2 = async::RunSync(tabs.RefreshToken(tabA->RefreshToken));
  ASSERT_TRUE(tabA2);
  const auto tabB2 = async::RunSync(tabs.RefreshToken(tabB->RefreshToken));
  ASSERT_TRUE(tabB2);
  EXPECT_EQ(SessionRows(id), 2);

  // Past the grace (none here): the replay ends the session.
  ExpectError(async::RunSync(Svc().RefreshToken(first.RefreshToken)), rerr::ErrInvalidToken);
  ExpectError(async::RunSync(Svc().RefreshToken(tabA2->RefreshToken)), rerr::ErrInvalidToken);
  ExpectError(async::RunSync(Svc().RefreshToken(tabB2->RefreshToken)), rerr::ErrInvalidToken);
  EXPECT_EQ(SessionRows(id), 1);
  EXPECT_EQ(RefreshRows(id), 1);
  auto rows = Pool().QueryRow("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE session_id = ?", {first.SessionID});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Get<std::int64_t>(0).value(), 0) << "no row of the ended session is left";
  const auto otherNext = async::RunSync(tabs.RefreshToken(other->RefreshToken));
  ASSERT_TRUE(otherNext) << "the other session is untouched";

  // With a grace, once it has run out (the rotation moved back in the row).
  ASSERT_TRUE(
      Pool().Exec("UPDATE kelvra_refresh_tokens SET rotated_at = NOW(3) - INTERVAL 61 MINUTE WHERE token_hash = ?",
                  {auth::hashToken(other->RefreshToken)}));
  ExpectError(async::RunSync(tabs.RefreshToken(other->RefreshToken)), rerr::ErrInvalidToken);
  ExpectError(async::RunSync(tabs.RefreshToken(otherNext->RefreshToken)), rerr::ErrInvalidToken);
  EXPECT_EQ(SessionRows(id), 0);
}

// Every sign-in starts a session that records where it came from; the agent is cut and kept to
// printable ASCII; log-out ends only its own session.
TEST_F(AuthServiceTest, SignInsStartSessionsThatLogOutEnds) {
  VerifiedCustomer("sessions@x.test");
  const auto id = IdOf("sessions@x.test");
  // 12 ASCII characters, then three bytes outside the printable range, then 400 letters: 415 bytes
  // in all. Each of the three bytes becomes its own question mark, and the cut leaves 12 + 3 + 240
  // = 255.
  const std::string agent = "Mozilla/5.0 \xc3\xa9\x01" + std::string(400, 'x');
  const auto login = async::RunSync(
      Svc().Login({.Email = "sessions@x.test", .Password = kPassword}, {.IP = "203.0.113.9", .UserAgent = agent}));
  ASSERT_TRUE(login);
  auto row =
      Pool().QueryRow("SELECT customer_id, user_agent, ip, created_at = last_used_at FROM kelvra_sessions WHERE id = ?",
                      {login->SessionID});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::uint64_t>(0).value(), id);
  const std::string stored = row->Get<std::string>(1).value();
  EXPECT_EQ(stored.size(), 255u);
  EXPECT_TRUE(stored.starts_with("Mozilla/5.0 ???x")) << stored;
  EXPECT_EQ(row->Get<std::string>(2).value(), "203.0.113.9");
  const auto claims = Svc().ValidateToken(login->Response.AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->SessionID, login->SessionID);

  // A different address and agent on purpose: the session row is updated to the client that used
  // it last, while its id stays the same.
  const auto refreshed =
      async::RunSync(Svc().RefreshToken(login->RefreshToken, {.IP = "198.51.100.4", .UserAgent = "Other/1"}));
  ASSERT_TRUE(refreshed);
  row = Pool().QueryRow("SELECT user_agent, ip, last_used_at >= created_at FROM kelvra_sessions WHERE id = ?",
                        {login->SessionID});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::string>(0).value(), "Other/1");
  EXPECT_EQ(row->Get<std::string>(1).value(), "198.51.100.4");

  // One session from completing the registration and one from the log-in. After the log-out the
  // first must remain.
  EXPECT_EQ(SessionRows(id), 2);
  async::RunSync(Svc().RevokeRefreshToken(refreshed->RefreshToken));
  EXPECT_EQ(SessionRows(id), 1);
  ExpectError(async::RunSync(Svc().RefreshToken(refreshed->RefreshToken)), rerr::ErrInvalidToken);
}

// A failure between deleting a session and deleting its tokens, here a trigger that refuses to
// delete this customer's tokens as a crash would stop the second statement, leaves no token whose
// session is gone: each way of ending sessions is one transaction. Without the failure it ends them.
TEST_F(AuthServiceTest, EndingSessionsLeavesNoTokenOfAnEndedSession) {
  VerifiedCustomer("orphans@x.test");
  const auto id = IdOf("orphans@x.test");
  // IF NOT EXISTS here and the DROP IF EXISTS below let the test start over after a run that
  // stopped before its clean-up. The trigger consults this table, so it refuses deletes for listed
  // customers only and can be switched on and off with a row.
  ASSERT_TRUE(
      Pool().Exec("CREATE TABLE IF NOT EXISTS kelvra_test_refused_token_deletes (customer_id BIGINT UNSIGNED)"));
  ASSERT_TRUE(Pool().Exec("DROP TRIGGER IF EXISTS kelvra_test_refuse_token_delete"));
  ASSERT_TRUE(Pool().Exec(
      "CREATE TRIGGER kelvra_test_refuse_token_delete BEFORE DELETE ON kelvra_refresh_tokens FOR EACH ROW "
      "BEGIN IF EXISTS (SELECT 1 FROM kelvra_test_refused_token_deletes WHERE customer_id = OLD.customer_id) THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF; END"));
  // Tokens with a NULL session_id are left out, since a token may exist without a session. A
  // failed query gives -1 and so cannot pass for 0.
  const auto orphans = [&] {
    auto row = Pool().QueryRow(
        "SELECT COUNT(*) FROM kelvra_refresh_tokens t WHERE t.customer_id = ? AND t.session_id IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM kelvra_sessions s WHERE s.id = t.session_id)",
        {id});
    return row ? row->Get<std::int64_t>(0).value() : -1;
  };
  const auto signIn = [&] {
    auto s = async::RunSync(Svc().Login({.Email = "orphans@x.test", .Password = kPassword}));
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : auth::SignInResult{};
  };
  // The name appears in the trace of a failure. The function ends the given session in one
  // particular way and drops the result, because with the trigger active an error is expected and
  // the tables are what counts.
  struct Case {
    const char* name;
    std::function<void(const auth::SignInResult&)> end;
  };
  const std::vector<Case> cases = {
      {"log-out", [&](const auth::SignInResult& s) { async::RunSync(Svc().RevokeRefreshToken(s.RefreshToken)); }},
      {"one session", [&](const auth::SignInResult& s) { (void)async::RunSync(Svc().EndSession(id, s.SessionID)); }},
      {"the others",
       [&](const auth::SignInResult&) {
         // Signing in works even while deletes are refused, since it only adds rows. The new
         // session is the one to keep, which leaves the session under test among those to be
         // ended.
         const auto keep = signIn();
         (void)async::RunSync(Svc().EndOtherSessions(id, keep.SessionID));
       }},
      {"every session", [&](const auth::SignInResult&) { async::RunSync(Svc().RevokeAllRefreshTokens(id)); }},
      {"replay after the grace",
       [&](const auth::SignInResult& s) {
         // The first call rotates the token, which marks the row and deletes nothing, so it
         // succeeds in the failing pass too. The second is then a replay without a grace and tries
         // to end the session.
         ASSERT_TRUE(async::RunSync(Svc().RefreshToken(s.RefreshToken)));
         (void)async::RunSync(Svc().RefreshToken(s.RefreshToken));
       }},
  };
  for (const bool failing : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (failing ? ", failing half-way" : ""));
      const auto session = signIn();
      // Deletes are allowed again before each case, and refused only after the sign-in, so that
      // just the call to end() runs under the failure.
      ASSERT_TRUE(Pool().Exec("DELETE FROM kelvra_test_refused_token_deletes WHERE customer_id = ?", {id}));
      if (failing) {
        ASSERT_TRUE(Pool().Exec("INSERT INTO kelvra_test_refused_token_deletes VALUES (?)", {id}));
      }
      c.end(session);
      ASSERT_TRUE(Pool().Exec("DELETE FROM kelvra_test_refused_token_deletes WHERE customer_id = ?", {id}));
      EXPECT_EQ(orphans(), 0);
      auto live = Pool().QueryRow("SELECT COUNT(*) FROM kelvra_sessions WHERE id = ?", {session.SessionID});
      ASSERT_TRUE(live);
      // With the failure the session must still be there, because the whole transaction was rolled
      // back; without it the session must be gone. Checking its id keeps sessions left over from
      // other cases out of the result.
      EXPECT_EQ(live->Get<std::int64_t>(0).value(), failing ? 1 : 0);
    }
  }
  // The trigger goes before the table it reads; the other way round, a delete of refresh tokens in
  // between would fail.
  ASSERT_TRUE(Pool().Exec("DROP TRIGGER kelvra_test_refuse_token_delete"));
  ASSERT_TRUE(Pool().Exec("DROP TABLE kelvra_test_refused_token_deletes"));
}

// A token stored before sessions existed is exchanged once, for a pair in a new session.
TEST_F(AuthServiceTest, TokenWithoutSessionMovesIntoOne) {
  VerifiedCustomer("legacy@x.test");
  const auto id = IdOf("legacy@x.test");
  const std::string raw(64, '7');
  // Leaves session_id out, so it is NULL as for a token from before sessions. The raw value has
  // the 64 characters of a real token, and only its digest is stored.
  ASSERT_TRUE(
      Pool().Exec("INSERT INTO kelvra_refresh_tokens (customer_id, token_hash, expires_at, created_at) "
                  "VALUES (?, ?, NOW(3) + INTERVAL 1 HOUR, NOW(3))",
                  {id, auth::hashToken(raw)}));
  const auto moved = async::RunSync(Svc().RefreshToken(raw));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_NE(moved->SessionID, 0u);
  // Presenting the old token again fails, but it belonged to no session, so there is none to end:
  // the pair issued for it still works on the next line.
  ExpectError(async::RunSync(Svc().RefreshToken(raw)), rerr::ErrInvalidToken);
  EXPECT_TRUE(async::RunSync(Svc().RefreshToken(moved->RefreshToken)));
}

// The audit trail of one customer's life, in order, with the client of each event; no token,
// password or digest of either is kept in it.
TEST_F(AuthServiceTest, AuditTrailRecordsEventsWithoutSecrets) {
  const auto first = VerifiedCustomer("audit@x.test");
  const auto id = IdOf("audit@x.test");
  const auth::ClientInfo laptop{.IP = "203.0.113.1", .UserAgent = "Laptop/1"};
  const auth::ClientInfo thief{.IP = "198.51.100.66", .UserAgent = "curl/8"};
  // The failed attempts use an address and agent of their own, so that the trail shows which
  // client caused each event.
  ExpectError(async::RunSync(Svc().Login({.Email = "audit@x.test", .Password = "Wrong-Pass-1"}, thief)),
              rerr::ErrInvalidCredentials);
  ExpectError(async::RunSync(Svc().Login({.Email = "nobody-audit@x.test", .Password = "Wrong-Pass-1"}, thief)),
              rerr::ErrInvalidCredentials);
  const auto login = async::RunSync(Svc().Login({.Email = "audit@x.test", .Password = kPassword}, laptop));
  ASSERT_TRUE(login);
  const auto rotated = async::RunSync(Svc().RefreshToken(login->RefreshToken, laptop));
  ASSERT_TRUE(rotated);
  ExpectError(async::RunSync(Svc().RefreshToken(login->RefreshToken, thief)), rerr::ErrInvalidToken);  // no grace here
  // Uses the session from the registration, because the one from the log-in has just been ended by
  // the replay.
  async::RunSync(Svc().RevokeRefreshToken(first.RefreshToken, laptop));
  ASSERT_TRUE(async::RunSync(Svc().RequestPasswordReset("audit@x.test", laptop)));
  const auto got = Mails(++sentMails_);
  const auto reset = testsupport::LinkToken(got.back().mail.body, "reset-password");
  ASSERT_TRUE(reset);
  // Opens a session after the other two have ended, so that the password reset has one to close
  // and its session_ended event can be seen.
  ASSERT_TRUE(async::RunSync(Svc().Login({.Email = "audit@x.test", .Password = kPassword}, laptop)));
  ASSERT_TRUE(async::RunSync(Svc().ResetPassword(*reset, "Brand-New-Pass-1", laptop)));

  // A failed log-in for an unknown address has no customer id, so it is found through the client's
  // IP. COALESCE turns that NULL into 0, which can be read as a number. Ordering by id gives the
  // order in which the events were written.
  auto rows = Pool().Query(
      "SELECT event, COALESCE(customer_id, 0), detail, ip, user_agent FROM kelvra_auth_events "
      "WHERE customer_id = ? OR (customer_id IS NULL AND ip = ?) ORDER BY id",
      {id, thief.IP});
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  for (const auto& row : *rows) {
    // The second word is 1 when the event belongs to this customer and 0 otherwise, so the
    // expected list does not depend on the actual id. Empty fields leave their spaces behind,
    // hence the double space after refresh_reuse_detected 1 and the trailing blanks of events
    // without a client.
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
  // Each value is searched for by its first 16 characters, so a shortened copy would be found as
  // well as a whole one.
  for (const std::string& secret : {first.RefreshToken, login->RefreshToken, rotated->RefreshToken, *reset,
                                    auth::hashToken(login->RefreshToken), auth::hashToken(*reset)}) {
    auto hit = Pool().QueryRow(
        "SELECT COUNT(*) FROM kelvra_auth_events WHERE CONCAT_WS('|', event, detail, ip, user_agent) LIKE ?",
        {"%" + secret.substr(0, 16) + "%"});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Get<std::int64_t>(0).value(), 0);
  }
}

TEST_F(AuthServiceTest, RevocationIsQuietAndExact) {
  const auto a = VerifiedCustomer("rev@x.test");
  const auto b = async::RunSync(Svc().Login({.Email = "rev@x.test", .Password = kPassword}));
  ASSERT_TRUE(b);
  const auto id = IdOf("rev@x.test");
  // Neither call reports anything, so the unchanged count of 2 is the evidence that an empty or
  // unknown token revokes nothing.
  async::RunSync(Svc().RevokeRefreshToken(""));
  async::RunSync(Svc().RevokeRefreshToken("not-a-token"));
  EXPECT_EQ(RefreshRows(id), 2);
  async::RunSync(Svc().RevokeRefreshToken(a.RefreshToken));
  EXPECT_EQ(RefreshRows(id), 1);
  ExpectError(async::RunSync(Svc().RefreshToken(a.RefreshToken)), rerr::ErrInvalidToken);
  // The refresh shows that b's session outlived a's log-out. It also puts a new token in place of
  // b's, and revoking all of them must catch that one too.
  EXPECT_TRUE(async::RunSync(Svc().RefreshToken(b->RefreshToken)));
  async::RunSync(Svc().RevokeAllRefreshTokens(id));
  EXPECT_EQ(RefreshRows(id), 0);
}

TEST_F(AuthServiceTest, ZeroLifetimeTokenIsAlreadyExpired) {
  VerifiedCustomer("zero@x.test");
  auto zero = testsupport::MakeAuthEnv(false);
  // Only the settings for the access token change; the log-in still succeeds and reports a
  // lifetime of 0.
  zero->auth.JWTExpiration = 0;
  const auto svc0 = zero->Service(db_->Shared());
  const auto r = async::RunSync(svc0.Login({.Email = "zero@x.test", .Password = kPassword}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Response.ExpiresIn, 0);
  // exp is the start of the issuing second: the check as of the next second (ValidateToken's,
  // given a clock) refuses it.
  const auto nextSecond =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(1);
  ExpectError(service::authService::ParseToken(r->Response.AccessToken, zero->auth.JWTSecret, nextSecond),
              rerr::ErrTokenExpired);
}

TEST_F(AuthServiceTest, EmptySecretSignsNothingAndAcceptsNothing) {
  const auto good = VerifiedCustomer("nosecret@x.test");
  auto empty = testsupport::MakeAuthEnv(false);
  empty->auth.JWTSecret.clear();
  const auto svc0 = empty->Service(db_->Shared());
  // The password is right, so the log-in gets as far as signing and fails there as an internal
  // error. No token signed with an empty key is handed out.
  ExpectInternal(async::RunSync(svc0.Login({.Email = "nosecret@x.test", .Password = kPassword})),
                 "failed to generate access token: ");
  // This token is valid for the service with the real secret. With none configured it has to be
  // refused like any other invalid token.
  ExpectError(svc0.ValidateToken(good.Response.AccessToken), rerr::ErrInvalidToken);
}

TEST_F(AuthServiceTest, WithoutDatabaseEveryFlowFailsAsInternalError) {
  auto env = testsupport::MakeAuthEnv(false);
  // SetUp has still passed a working database to db::SetForTesting. The failures below therefore
  // also show that the service uses the database it was given and does not fall back to that one.
  const auto none = env->Service(nullptr);
  ExpectInternal(async::RunSync(none.GetUserByID(1)), "database error: ");
  ExpectInternal(async::RunSync(none.Login({.Email = "a@x.test", .Password = kPassword})), "database error: ");
  // The arguments are well formed in all these calls, so that a check of the input cannot answer
  // before the database is needed. Register wraps the failure in its own words, hence the
  // different prefix.
  ExpectInternal(async::RunSync(none.Register(Registration("a@x.test"))), "failed to create user: ");
  ExpectInternal(async::RunSync(none.RefreshToken(std::string(64, 'a'))), "database error: ");
  ExpectInternal(async::RunSync(none.RequestPasswordReset("a@x.test")), "database error: ");
  ExpectInternal(async::RunSync(none.ResetPassword("t", kPassword)), "database error: ");
  ExpectInternal(async::RunSync(none.CompleteRegistration({.Token = "t"})), "database error: ");
  // These two return nothing to check; the test passes if they come back without throwing or
  // crashing.
  async::RunSync(none.RevokeRefreshToken("x"));
  async::RunSync(none.RevokeAllRefreshTokens(1));
}

TEST_F(AuthServiceTest, GetUserByID) {
  VerifiedCustomer("byid@x.test");
  const auto id = IdOf("byid@x.test");
  const auto c = async::RunSync(Svc().GetUserByID(id));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Email, "byid@x.test");
  // The offset gives an id that no customer of this test has. A customer deleted softly, below,
  // must get the same answer as one that does not exist.
  ExpectError(async::RunSync(Svc().GetUserByID(id + 1000)), rerr::ErrUserNotFound);
  ASSERT_TRUE(Pool().Exec("UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?", {id}));
  ExpectError(async::RunSync(Svc().GetUserByID(id)), rerr::ErrUserNotFound);
}

}  // namespace
