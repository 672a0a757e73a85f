// The customer's own account through the real server, database and SMTP stand-in: profile,
// password change, address change with its mailed link, deletion and export.

#include "repository/account_repo.h"
#include "utils/i18n/i18n.h"

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::CookieJar;
using testsupport::HttpFields;
using testsupport::HttpResponse;

// Follows a customer's account through its HTTP routes and checks the effects where they land: in
// later replies, in the mails sent and in the database. A test registers a customer under a unique
// address and keeps a cookie jar for each session, so it can tell the calling session from another
// one. Links are taken from the mails received and posted back as tokens, which makes the order of
// the mails part of several tests. Expiry and the age of a session are set by SQL instead of
// waiting. Refusals come before the accepted request in most tests, so that the later success also
// shows they changed nothing.
constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr const char* kNewPassword = "Another-Pass-77";
const std::string kAccount = "/api/v1/restricted/account";

std::string Auth(const std::string& route) { return "/api/v1/public/auth" + route; }
// Expected messages come from the catalogue in language 1, so a test names the key and not the
// wording.
std::string Text(const std::string& key) { return utils::i18n::TForLang(1, key); }
// A body that does not parse gives a discarded value and no exception, so the comparison in the
// caller reports it.
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

class AccountEndpointsTest : public testsupport::AuthStackSuite {
 protected:
  // Always goes to the suite's main server and leaves the jar as it is, even when the reply sets
  // or clears cookies. With no body there is no Content-Type either.
  static HttpResponse Call(const CookieJar& jar, const std::string& method, const std::string& path,
                           const std::string& body = {}) {
    HttpFields headers;
    if (const auto c = jar.Header(); !c.empty()) headers.emplace_back("Cookie", c);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Stack().Request(method, path, headers, body);
  }
  // Returns the reply unchecked, since the tests also use it for log-ins that must fail.
  static HttpResponse Login(const std::string& email, const std::string& password) {
    return Stack().PostJSON(Auth("/login"), json{{"email", email}, {"password", password}}.dump());
  }
  // Each call opens a further session of the same customer, separate from the one that
  // registration left in another jar.
  static CookieJar SignIn(const std::string& email, const std::string& password = kPassword) {
    CookieJar jar;
    const auto r = Login(email, password);
    EXPECT_EQ(r.status, 200) << r.body;
    jar.Update(r);
    return jar;
  }
  // Looks up by the current address: once an address change or a deletion has gone through, the
  // old address no longer leads to the same row, and 0 means that no row came back.
  static std::uint64_t IdOf(const std::string& email) {
    auto row = Stack().DB().Pool().QueryRow("SELECT id FROM kelvra_customers WHERE email = ?", {email});
    return row ? row->Get<std::uint64_t>(0).value() : 0;
  }
  // The statement must have exactly one placeholder, for the id. -1 stands for a query that gave
  // no row, so it cannot be mistaken for a count of 0.
  static std::int64_t Count(const std::string& sqlText, std::uint64_t id) {
    auto row = Stack().DB().Pool().QueryRow(sqlText, {id});
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  // The body must be exactly one "error" member; anything more in it fails too.
  static void ExpectError(const HttpResponse& r, int status, const std::string& key) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text(key)}})) << key;
  }
};

TEST_F(AccountEndpointsTest, ProfileShowsTheCustomerAndTakesChanges) {
  const std::string email = testsupport::UniqueEmail("profile");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  ASSERT_TRUE(jar.Contains("access_token"));

  const auto got = Call(jar, "GET", kAccount);
  ASSERT_EQ(got.status, 200) << got.body;
  const json profile = BodyOf(got);
  // Parsed a second time because plain json sorts its members, while the check below is about the
  // order in which they were sent.
  const auto ordered = nlohmann::ordered_json::parse(got.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  // A member added to the profile, removed from it or moved has to be changed here as well.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "email", "first_name", "last_name", "lang", "time_zone", "role", "provider",
                                      "has_password", "email_verified", "created_at", "last_login_at"}));
  EXPECT_EQ(profile["id"], IdOf(email));
  EXPECT_EQ(profile["email"], email);
  EXPECT_EQ(profile["first_name"], "Ann");
  EXPECT_EQ(profile["time_zone"], nullptr);
  EXPECT_EQ(profile["provider"], "local");
  EXPECT_EQ(profile["has_password"], true);
  EXPECT_EQ(profile["email_verified"], true);

  const auto changed =
      Call(jar, "PATCH", kAccount, json{{"first_name", "Zoë"}, {"lang", "pl"}, {"time_zone", "Europe/Warsaw"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(BodyOf(changed)["first_name"], "Zoë");
  // last_name was not in the request: a member left out keeps its value.
  EXPECT_EQ(BodyOf(changed)["last_name"], "Lee");
  EXPECT_EQ(BodyOf(changed)["lang"], "pl");
  EXPECT_EQ(BodyOf(changed)["time_zone"], "Europe/Warsaw");
  // Reads the profile afresh, so the reply to the change is shown to match what was stored.
  EXPECT_EQ(BodyOf(Call(jar, "GET", kAccount)), BodyOf(changed));

  // An empty string clears the time zone, which then reads as null. Sending null itself is
  // refused, as the next test shows.
  const auto cleared = Call(jar, "PATCH", kAccount, json{{"time_zone", ""}}.dump());
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(BodyOf(cleared)["time_zone"], nullptr);
  EXPECT_EQ(BodyOf(cleared)["lang"], "pl");
}

TEST_F(AccountEndpointsTest, ProfileChangesOutsideTheRulesAreRefused) {
  const std::string email = testsupport::UniqueEmail("profile-bad");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  // Unknown members and wrong types are a bad body; a member with the right type but an
  // unacceptable value gets a message of its own. Among the zones, "Europe" is a folder and not a
  // zone, and "Europe//Warsaw" is refused although a file system would resolve it to a real one.
  const struct {
    std::string body;
    const char* key;
  } cases[] = {
      {R"({"nickname":"x"})", "error.err_invalid_body"},
      {R"({"first_name":7})", "error.err_invalid_body"},
      {R"({"time_zone":null})", "error.err_invalid_body"},
      {R"(["first_name"])", "error.err_invalid_body"},
      {R"({"first_name":""})", "error.err_first_last_name_required"},
      {json{{"last_name", std::string(101, 'a')}}.dump(), "error.err_name_too_long"},
      {R"({"lang":"de"})", "error.err_unknown_language"},
      {R"({"lang":"english"})", "error.err_unknown_language"},
      {R"({"time_zone":"Europe/Nowhere"})", "error.err_invalid_time_zone"},
      {R"({"time_zone":"../../../etc/passwd"})", "error.err_invalid_time_zone"},
      {R"({"time_zone":"/etc/passwd"})", "error.err_invalid_time_zone"},
      {R"({"time_zone":"Europe//Warsaw"})", "error.err_invalid_time_zone"},
      {R"({"time_zone":"Europe/Warsaw/"})", "error.err_invalid_time_zone"},
      {R"({"time_zone":"zone.tab"})", "error.err_invalid_time_zone"},
      {R"({"time_zone":"Europe"})", "error.err_invalid_time_zone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectError(Call(jar, "PATCH", kAccount, c.body), 400, c.key);
  }
  // Sent without Call, which would label the body as JSON. The cookie is valid, so the content
  // type is the only ground for refusing.
  const auto form = Stack().Request("PATCH", kAccount,
                                    {{"Cookie", jar.Header()}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                    "first_name=Eve");
  EXPECT_EQ(form.status, 415) << "a form that any site could send";
  // Still the registered name: neither the refused bodies nor the form changed it.
  EXPECT_EQ(BodyOf(Call(jar, "GET", kAccount))["first_name"], "Ann");
}

TEST_F(AccountEndpointsTest, PasswordChangeEndsOtherSessionsMailsAndVoidsAResetLink) {
  const std::string email = testsupport::UniqueEmail("password");
  CookieJar here = Stack().VerifiedCustomer(email, kPassword);
  CookieJar elsewhere = SignIn(email);
  // Asked for before the password changes, so that a live reset link exists for the change to
  // void.
  ASSERT_EQ(Stack().PostJSON(Auth("/forgot-password"), json{{"email", email}}.dump()).status, 200);
  // The first mail is the verification from registering and the second the reset link, hence
  // back() below.
  auto mails = Stack().MailsTo(email, 2);
  ASSERT_EQ(mails.size(), 2u);
  const auto resetToken = testsupport::LinkToken(mails.back().mail.body, "reset-password");
  ASSERT_TRUE(resetToken);

  const auto body = [](const std::string& current, const std::string& next, const std::string& confirm) {
    return json{{"current_password", current}, {"new_password", next}, {"confirm_password", confirm}}.dump();
  };
  // 403 and not 401, since the session is good and only the password given is wrong.
  ExpectError(Call(here, "POST", kAccount + "/password", body("Wrong-Pass-000", kNewPassword, kNewPassword)), 403,
              "error.err_wrong_current_password");
  ExpectError(Call(here, "POST", kAccount + "/password", body(kPassword, kNewPassword, "Other-Pass-99")), 400,
              "error.err_passwords_do_not_match");
  ExpectError(Call(here, "POST", kAccount + "/password", body(kPassword, "short", "short")), 400,
              "error.err_invalid_password");
  // A number where text belongs is a bad body, and is reported as that and not as a missing
  // password.
  ExpectError(Call(here, "POST", kAccount + "/password", R"({"current_password":1})"), 400, "error.err_invalid_body");

  // Still takes the old password, so none of the refused requests above has changed it.
  const auto changed = Call(here, "POST", kAccount + "/password", body(kPassword, kNewPassword, kNewPassword));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(BodyOf(changed), json({{"message", Text("auth.auth_password_changed")}}));

  EXPECT_EQ(Call(here, "GET", kAccount).status, 200) << "the calling session stays";
  EXPECT_EQ(Call(elsewhere, "GET", kAccount).status, 401) << "another session's access token stops at once";
  // The refresh token must stop too, or the other device could fetch itself a new access token.
  EXPECT_EQ(Stack().Request("POST", Auth("/refresh"), {{"Cookie", elsewhere.Header()}}).status, 401);
  ExpectError(Login(email, kPassword), 401, "error.err_invalid_credentials");
  EXPECT_EQ(Login(email, kNewPassword).status, 200);
  // The link was never used; the password change alone makes it invalid.
  ExpectError(
      Stack().PostJSON(Auth("/reset-password"), json{{"token", *resetToken}, {"password", "Third-Pass-333"}}.dump()),
      400, "error.err_invalid_reset_token");

  // Verification, reset link and now the notice make three. The notice must carry no token, as it
  // only informs.
  mails = Stack().MailsTo(email, 3);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails.back().mail.headers.at("Subject"), Text("email.email_password_changed_subject"));
  EXPECT_EQ(mails.back().mail.body.find("token="), std::string::npos);
}

TEST_F(AccountEndpointsTest, WrongCurrentPasswordsCountAsFailedLogIns) {
  // A second server with a limit of two failures, so that the main server keeps its own limit for
  // the other tests. It takes the session cookie that the main server issued.
  testsupport::ExtraServer strict(Stack(), {{"AUTH_LOGIN_MAX_FAILURES", "2"}});
  ASSERT_TRUE(strict) << strict.Failure();
  const std::string email = testsupport::UniqueEmail("password-guess");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  // Goes to the strict server directly, because Call would reach the main one.
  const auto attempt = [&](const std::string& current) {
    return strict.Request(
        "POST", kAccount + "/password", {{"Cookie", jar.Header()}, {"Content-Type", "application/json"}},
        json{{"current_password", current}, {"new_password", kNewPassword}, {"confirm_password", kNewPassword}}.dump());
  };
  ExpectError(attempt("Wrong-Pass-001"), 403, "error.err_wrong_current_password");
  ExpectError(attempt("Wrong-Pass-002"), 403, "error.err_wrong_current_password");
  // Two failures are allowed and answered with 403; the third request meets the limit and gets
  // 429.
  const auto locked = attempt("Wrong-Pass-003");
  ExpectError(locked, 429, "error.err_too_many_login_attempts");
  EXPECT_FALSE(locked.Header("Retry-After").empty());
  // The right password is refused as well: the limit is checked before the password, so a locked
  // caller learns nothing about a guess.
  ExpectError(attempt(kPassword), 429, "error.err_too_many_login_attempts");
  // No log-in has failed here, yet the log-in is locked, which shows that both routes draw on the
  // same count.
  ExpectError(strict.PostJSON(Auth("/login"), json{{"email", email}, {"password", kPassword}}.dump()), 429,
              "error.err_too_many_login_attempts");
}

TEST_F(AccountEndpointsTest, EmailChangeGoesThroughTheMailedLink) {
  const std::string email = testsupport::UniqueEmail("move-from");
  const std::string target = testsupport::UniqueEmail("move-to");
  const std::string taken = testsupport::UniqueEmail("move-taken");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  Stack().VerifiedCustomer(taken, kPassword);
  const auto ask = [&](const std::string& to, const std::string& password) {
    return Call(jar, "POST", kAccount + "/email", json{{"new_email", to}, {"current_password", password}}.dump());
  };
  ExpectError(ask("not-an-address", kPassword), 400, "error.err_invalid_email");
  ExpectError(ask(target, "Wrong-Pass-000"), 403, "error.err_wrong_current_password");
  ExpectError(ask(taken, kPassword), 409, "error.err_email_exists");
  // The customer's own present address counts as taken too.
  ExpectError(ask(email, kPassword), 409, "error.err_email_exists");

  // The address already has mail from registering, so the notice is awaited as one more than the
  // number found now.
  const std::size_t oldBefore = Stack().MailsTo(email, 0).size();
  // The blanks round the address are trimmed: the mail below arrives at the bare target.
  const auto asked = ask("  " + target + " ", kPassword);
  // 202 because nothing has changed yet; the address moves only when the link is confirmed.
  ASSERT_EQ(asked.status, 202) << asked.body;
  const auto toNew = Stack().MailsTo(target, 1);
  ASSERT_EQ(toNew.size(), 1u);
  EXPECT_EQ(toNew[0].mail.headers.at("Subject"), Text("email.email_change_subject"));
  const auto token = testsupport::LinkToken(toNew[0].mail.body, "confirm-email");
  ASSERT_TRUE(token) << toNew[0].mail.body;
  EXPECT_NE(toNew[0].mail.body.find("https://app.kelvra.test/en/confirm-email?token=" + *token), std::string::npos);
  const auto toOld = Stack().MailsTo(email, oldBefore + 1);
  ASSERT_EQ(toOld.size(), oldBefore + 1);
  EXPECT_EQ(toOld.back().mail.headers.at("Subject"), Text("email.email_change_notice_subject"));
  // The notice to the old address holds neither the token nor the new address, so whoever reads
  // that mailbox can neither confirm the change nor see where the account is going.
  EXPECT_EQ(toOld.back().mail.body.find("token="), std::string::npos);
  EXPECT_EQ(toOld.back().mail.body.find(target), std::string::npos);

  // Sent without a cookie: the token from the mail is the only proof, so the link also works in a
  // browser that is not signed in.
  const auto confirm = [](const std::string& t) {
    return Stack().PostJSON(Auth("/confirm-email"), json{{"token", t}}.dump());
  };
  const auto confirmed = confirm(*token);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(BodyOf(confirmed), json({{"message", Text("auth.auth_email_changed")}}));
  EXPECT_EQ(Call(jar, "GET", kAccount).status, 401) << "every session ends";
  ExpectError(Login(email, kPassword), 401, "error.err_invalid_credentials");
  CookieJar moved = SignIn(target);
  EXPECT_EQ(BodyOf(Call(moved, "GET", kAccount))["email"], target);
  // A token works once; used again it gets the same answer as one that never existed, tried on the
  // next line.
  ExpectError(confirm(*token), 400, "error.err_invalid_email_change_token");
  ExpectError(confirm(std::string(64, 'a')), 400, "error.err_invalid_email_change_token");
  ExpectError(Stack().PostJSON(Auth("/confirm-email"), "{}"), 400, "error.err_token_required");

  // An expired link.
  const std::string later = testsupport::UniqueEmail("move-later");
  // Uses the new session, as the one in `jar` ended with the confirmation.
  ASSERT_EQ(Call(moved, "POST", kAccount + "/email", json{{"new_email", later}, {"current_password", kPassword}}.dump())
                .status,
            202);
  // at(0) throws if the mail did not come, where [0] on an empty vector would be undefined.
  const auto laterToken = testsupport::LinkToken(Stack().MailsTo(later, 1).at(0).mail.body, "confirm-email");
  ASSERT_TRUE(laterToken);
  // Puts the end of the link one second into the past. The row is found by `target`, which is the
  // customer's address by now.
  ASSERT_TRUE(Stack().DB().Pool().Exec(
      "UPDATE kelvra_customers SET email_change_expires = NOW(3) - INTERVAL 1 SECOND WHERE id = ?", {IdOf(target)}));
  // An expired token has an error of its own, so the customer can be told to ask again.
  ExpectError(confirm(*laterToken), 400, "error.err_email_change_token_expired");
}

TEST_F(AccountEndpointsTest, AnAddressTakenBeforeTheConfirmationAnswersConflict) {
  const std::string target = testsupport::UniqueEmail("contested");
  std::vector<std::string> tokens;
  // Both requests are accepted, because an address that is only asked for does not yet belong to
  // anyone.
  for (const char* who : {"first", "second"}) {
    const std::string email = testsupport::UniqueEmail(who);
    CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
    ASSERT_EQ(
        Call(jar, "POST", kAccount + "/email", json{{"new_email", target}, {"current_password", kPassword}}.dump())
            .status,
        202);
    // One mail is expected in the first round and two in the second; back() is the one this round
    // caused.
    const auto mails = Stack().MailsTo(target, tokens.size() + 1);
    ASSERT_EQ(mails.size(), tokens.size() + 1);
    // A missing link is stored as an empty token, which keeps the indexes in step and makes the
    // confirmation below fail.
    tokens.push_back(testsupport::LinkToken(mails.back().mail.body, "confirm-email").value_or(""));
  }
  EXPECT_EQ(Stack().PostJSON(Auth("/confirm-email"), json{{"token", tokens[0]}}.dump()).status, 200);
  // The second token is still valid, so the conflict has to be found at confirmation and not only
  // when the change is asked for.
  ExpectError(Stack().PostJSON(Auth("/confirm-email"), json{{"token", tokens[1]}}.dump()), 409,
              "error.err_email_exists");
}

TEST_F(AccountEndpointsTest, DeletionLeavesNothingPersonalAndFreesTheAddress) {
  const std::string email = testsupport::UniqueEmail("delete");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  CookieJar other = SignIn(email);
  // Read now, because the deletion replaces the address and the row could no longer be found by
  // it.
  const std::uint64_t id = IdOf(email);
  auto& pool = Stack().DB().Pool();
  auto repo = pool.Exec("INSERT INTO repository (owner_name, name) VALUES ('acme', 'delete-me')");
  ASSERT_TRUE(repo);
  ASSERT_TRUE(
      pool.Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, ?)", {id, repo->lastInsertId}));
  // Gives the customer an access token, so that the count of 0 further down has something to
  // prove.
  const auto token =
      Call(jar, "POST", "/api/v1/restricted/account/tokens", json{{"name", "sheet"}, {"expires_in_days", 30}}.dump());
  ASSERT_EQ(token.status, 201) << token.body;

  ExpectError(Call(jar, "DELETE", kAccount, json{{"current_password", "Wrong-Pass-000"}}.dump()), 403,
              "error.err_wrong_current_password");
  // A missing body is treated as a wrong password, not as consent.
  ExpectError(Call(jar, "DELETE", kAccount), 403, "error.err_wrong_current_password");
  const auto deleted = Call(jar, "DELETE", kAccount, json{{"current_password", kPassword}}.dump());
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  // The reply sets the cookie to an empty value so that the browser drops it.
  const auto cleared = testsupport::FindSetCookie(deleted, "access_token");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->value.empty());

  // Neither jar was updated from the deletion's reply, so both still send their old cookies; it is
  // the server that must refuse them.
  for (const CookieJar* j : {&jar, &other}) {
    EXPECT_EQ(Call(*j, "GET", kAccount).status, 401) << "the tokens stop at once";
    EXPECT_EQ(Stack().Request("POST", Auth("/refresh"), {{"Cookie", j->Header()}}).status, 401);
  }
  ExpectError(Login(email, kPassword), 401, "error.err_invalid_credentials");

  // CONCAT gives NULL as soon as one argument is NULL, so each column goes through IFNULL. The
  // result is empty only if all seven are empty or NULL.
  auto row = pool.QueryRow(
      "SELECT email, CONCAT(IFNULL(password,''), IFNULL(first_name,''), IFNULL(last_name,''), IFNULL(provider_id,''), "
      "IFNULL(avatar_url,''), IFNULL(email_verification_token,''), IFNULL(password_reset_token,'')), "
      "deleted_at IS NOT NULL FROM kelvra_customers WHERE id = ?",
      {id});
  ASSERT_TRUE(row);
  // The row itself stays, marked as deleted, under an address made from its id; that is what frees
  // the real one.
  EXPECT_EQ(row->Get<std::string>(0).value(), repository::DeletedAddress(id));
  EXPECT_EQ(row->Get<std::string>(1).value(), "");
  EXPECT_EQ(row->Get<std::int64_t>(2).value(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_sessions WHERE customer_id = ?", id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_refresh_tokens WHERE customer_id = ?", id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_access_tokens WHERE customer_id = ?", id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customer_repo_accesses WHERE user_id = ?", id), 0);
  // The history of events survives the deletion, but the check below requires it to be stripped of
  // IP addresses and user agents.
  EXPECT_GT(Count("SELECT COUNT(*) FROM kelvra_auth_events WHERE customer_id = ?", id), 0);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM kelvra_auth_events WHERE customer_id = ? AND (ip <> '' OR user_agent <> '')", id), 0);

  EXPECT_FALSE(Stack().RegisterAndCatchToken(email, kPassword).empty()) << "the address may register again";
  // Registering again makes a new customer and does not revive the deleted row.
  EXPECT_NE(IdOf(email), id);
}

TEST_F(AccountEndpointsTest, ExportHoldsTheCustomersDataAndNoSecret) {
  const std::string email = testsupport::UniqueEmail("export");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);
  auto& pool = Stack().DB().Pool();
  auto repo = pool.Exec("INSERT INTO repository (owner_name, name) VALUES ('acme', 'exported')");
  ASSERT_TRUE(repo);
  for (int i = 0; i < 2; ++i)  // a grant recorded twice shows once
    ASSERT_TRUE(
        pool.Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, ?)", {id, repo->lastInsertId}));

  const auto r = Call(jar, "GET", kAccount + "/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"account.json\"");
  const json doc = BodyOf(r);
  // The exported profile must be the same document that the account route returns, so the two have
  // to change together.
  EXPECT_EQ(doc["profile"], BodyOf(Call(jar, "GET", kAccount)));
  EXPECT_EQ(doc["repositories"], json::array({"acme/exported"}));
  ASSERT_EQ(doc["sessions"].size(), 1u);
  EXPECT_EQ(doc["sessions"][0]["current"], true);
  bool signedIn = false;
  // Collects over all events, so the test does not depend on their order or on what else was
  // recorded.
  for (const auto& e : doc["events"]) signedIn = signedIn || e["event"] == "sign_in_succeeded";
  EXPECT_TRUE(signedIn) << doc.dump();

  // The password hash appears in no reply, so it is read from the table to have something to
  // search the export for.
  auto secrets = pool.QueryRow("SELECT password FROM kelvra_customers WHERE id = ?", {id});
  ASSERT_TRUE(secrets);
  const std::string hash = secrets->Get<std::string>(0).value();
  for (const std::string& secret : {hash, jar.Get("refresh_token"), jar.Get("access_token")}) {
    // An empty string is found at position 0 of any text, so the search below would say nothing
    // about the export.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(r.body.find(secret), std::string::npos);
  }
  // The stored digests of the refresh tokens are kept out of the export as well as the tokens
  // themselves.
  auto digests = pool.Query("SELECT token_hash FROM kelvra_refresh_tokens WHERE customer_id = ?", {id});
  ASSERT_TRUE(digests);
  for (const auto& d : *digests) EXPECT_EQ(r.body.find(d.Get<std::string>(0).value()), std::string::npos);
}

TEST_F(AccountEndpointsTest, AGoogleOnlyAccountIsPointedToForgotPasswordAndProvesItselfBySigningIn) {
  const std::string email = testsupport::UniqueEmail("google-only");
  testsupport::GoogleProfile google;
  google.id = "g-acct-1";
  google.email = email;
  google.verifiedEmail = true;
  // Set before the sign-in, which then runs with this profile. The account is created by that
  // sign-in and so never gets a password.
  Stack().Google().Consent(google);
  CookieJar jar;
  const auto signedIn = Stack().GoogleSignIn(&jar);
  ASSERT_EQ(signedIn.status, 303) << signedIn.body;
  EXPECT_EQ(BodyOf(Call(jar, "GET", kAccount))["has_password"], false);
  // 409 and not 403: there is no current password that could be wrong, so an empty one must not
  // pass as a match.
  ExpectError(
      Call(jar, "POST", kAccount + "/password",
           json{{"current_password", ""}, {"new_password", kNewPassword}, {"confirm_password", kNewPassword}}.dump()),
      409, "error.err_no_password_set");

  // A sign-in older than ten minutes no longer proves the owner.
  ASSERT_TRUE(Stack().DB().Pool().Exec(
      "UPDATE kelvra_sessions SET created_at = NOW(3) - INTERVAL 11 MINUTE WHERE customer_id = ?", {IdOf(email)}));
  const std::string target = testsupport::UniqueEmail("google-moved");
  // The body has no current_password. Without a password to check, the age of the session decides,
  // and 11 minutes is past the limit.
  ExpectError(Call(jar, "POST", kAccount + "/email", json{{"new_email", target}}.dump()), 403,
              "error.err_recent_sign_in_required");
  ASSERT_TRUE(
      Stack().DB().Pool().Exec("UPDATE kelvra_sessions SET created_at = NOW(3) WHERE customer_id = ?", {IdOf(email)}));
  // The same request as above, now accepted; only the session's created_at differs between the
  // two.
  EXPECT_EQ(Call(jar, "POST", kAccount + "/email", json{{"new_email", target}}.dump()).status, 202);
  // No body is needed here, while the same call on an account with a password is refused.
  EXPECT_EQ(Call(jar, "DELETE", kAccount).status, 204);
}

}  // namespace
