// Sign-in sessions through the real server and database: refresh-token rotation within a
// session, replays told from two tabs refreshing at once, and ending sessions.

#include "utils/i18n/i18n.h"

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/http_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using nlohmann::json;
using testsupport::CookieJar;
using testsupport::HttpFields;
using testsupport::HttpResponse;

constexpr const char* kPassword = "Sturdy-Pass-42";

std::string path(const std::string& route) { return "/api/v1/public/auth" + route; }
std::string text(const std::string& key) { return utils::i18n::T___(1, key); }
json bodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

HttpFields withCookies(const CookieJar& jar, HttpFields more = {}) {
  if (const auto c = jar.Header(); !c.empty()) more.emplace_back("Cookie", c);
  return more;
}

bool clearsAuthCookies(const HttpResponse& r) {
  int cleared = 0;
  for (const auto& c : testsupport::SetCookies(r)) {
    if (c.value.empty() && (c.name == "access_token" || c.name == "refresh_token" || c.name == "is_authenticated")) {
      ++cleared;
    }
  }
  return cleared == 3;
}

class AuthSessionsTest : public testsupport::AuthStackSuite {
 protected:
  // The cookies of a fresh sign-in of `email` from a browser naming itself `agent`.
  CookieJar logIn(const std::string& email, const std::string& agent = "Browser/1") {
    CookieJar jar;
    const auto r = stack().PostJSON(path("/login"), json{{"email", email}, {"password", kPassword}}.dump(),
                                    {{"User-Agent", agent}});
    EXPECT_EQ(r.status, 200) << r.body;
    jar.Update(r);
    return jar;
  }
  HttpResponse me(const CookieJar& jar) { return stack().Request("GET", path("/me"), withCookies(jar)); }
};

// Two tabs of one browser refresh with the same cookie at once: both get tokens of the session and
// both keep working, here with the shared server's grace of an hour.
TEST_F(AuthSessionsTest, TwoTabsRefreshingWithinTheGraceBothKeepWorking) {
  const std::string email = testsupport::UniqueEmail("tabs");
  CookieJar browser = stack().VerifiedCustomer(email, kPassword);
  ASSERT_TRUE(browser.Contains("refresh_token"));

  CookieJar tabA = browser;
  CookieJar tabB = browser;
  const auto a = stack().Request("POST", path("/refresh"), withCookies(tabA));
  const auto b = stack().Request("POST", path("/refresh"), withCookies(tabB));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  tabA.Update(a);
  tabB.Update(b);
  EXPECT_NE(tabA.Get("refresh_token"), tabB.Get("refresh_token"));
  for (CookieJar* tab : {&tabA, &tabB}) {
    EXPECT_EQ(me(*tab).status, 200);
    const auto again = stack().Request("POST", path("/refresh"), withCookies(*tab));
    EXPECT_EQ(again.status, 200) << again.body;
    tab->Update(again);
    EXPECT_EQ(me(*tab).status, 200);
  }
}

// A stolen refresh token replayed after the grace: the replay is refused with the cookies cleared,
// and the session's newest token, the victim's, stops working too.
TEST_F(AuthSessionsTest, ReplayAfterTheGraceEndsTheSession) {
  testsupport::ExtraServer strict(stack(), {{"AUTH_REFRESH_REUSE_INTERVAL", "0s"}});
  ASSERT_TRUE(strict) << strict.Failure();
  const std::string email = testsupport::UniqueEmail("replay");
  stack().VerifiedCustomer(email, kPassword);
  CookieJar victim = logIn(email);
  CookieJar elsewhere = logIn(email, "Other/2");
  const std::string stolen = victim.Get("refresh_token");

  const auto rotated = strict.Request("POST", path("/refresh"), withCookies(victim));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  victim.Update(rotated);

  const auto replay = strict.Request("POST", path("/refresh"), {{"Cookie", "refresh_token=" + stolen}});
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(bodyOf(replay), json({{"error", text("error.err_invalid_token")}}));
  EXPECT_TRUE(clearsAuthCookies(replay));

  const auto victimNext = strict.Request("POST", path("/refresh"), withCookies(victim));
  EXPECT_EQ(victimNext.status, 401) << "the newest token of the session is revoked too";
  EXPECT_TRUE(clearsAuthCookies(victimNext));
  const auto other = strict.Request("POST", path("/refresh"), withCookies(elsewhere));
  EXPECT_EQ(other.status, 200) << "another session of the customer lives on";
}

constexpr const char* kSessions = "/api/v1/restricted/sessions";

// The list: the customer's own sessions only, newest first, with where they were last used and
// which one is asking.
TEST_F(AuthSessionsTest, ListShowsTheCustomersOwnSessionsNewestFirst) {
  const std::string email = testsupport::UniqueEmail("list");
  stack().VerifiedCustomer(email, kPassword);  // a first session, from the registration
  const CookieJar laptop = logIn(email, "Laptop/1.0");
  const CookieJar phone = logIn(email, "Phone/2.0 \xc3\xa9");
  const std::string stranger = testsupport::UniqueEmail("stranger");
  const CookieJar strangers = stack().VerifiedCustomer(stranger, kPassword);

  const auto listed = stack().Request("GET", kSessions, withCookies(phone));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json sessions = bodyOf(listed);
  ASSERT_TRUE(sessions.is_array());
  ASSERT_EQ(sessions.size(), 3u) << sessions.dump();
  EXPECT_EQ(sessions[0]["user_agent"], "Phone/2.0 ??");
  EXPECT_EQ(sessions[0]["current"], true);
  EXPECT_EQ(sessions[1]["user_agent"], "Laptop/1.0");
  EXPECT_EQ(sessions[1]["current"], false);
  EXPECT_EQ(sessions[2]["current"], false);
  for (const auto& s : sessions) {
    EXPECT_EQ(s["ip"], "127.0.0.1");
    EXPECT_TRUE(s["id"].is_number_unsigned());
    EXPECT_TRUE(s["created_at"].is_string());
    EXPECT_TRUE(s["last_used_at"].is_string());
    EXPECT_EQ(s.size(), 6u);
  }
  EXPECT_GT(sessions[0]["id"].get<std::uint64_t>(), sessions[1]["id"].get<std::uint64_t>());
  const auto theirs = bodyOf(stack().Request("GET", kSessions, withCookies(strangers)));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(stack().Request("GET", kSessions).status, 401);

  // Ending one: only the customer's own, by its decimal id; anything else is 404.
  const std::string theirID = std::to_string(theirs[0]["id"].get<std::uint64_t>());
  const std::string laptopID = std::to_string(sessions[1]["id"].get<std::uint64_t>());
  for (const std::string& bad : {theirID, std::string("0"), std::string("abc"), laptopID + "x",
                                 std::string("99999999999999999999999"), std::string("")}) {
    SCOPED_TRACE(bad);
    const auto r = stack().Request("DELETE", std::string(kSessions) + "/" + bad, withCookies(phone));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(bodyOf(r), json({{"error", text("error.err_session_not_found")}}));
  }
  EXPECT_EQ(stack().Request("GET", path("/me"), withCookies(strangers)).status, 200) << "untouched";

  const auto ended = stack().Request("DELETE", std::string(kSessions) + "/" + laptopID, withCookies(phone));
  EXPECT_EQ(ended.status, 204) << ended.body;
  EXPECT_EQ(me(laptop).status, 401) << "its access token stops working at once";
  EXPECT_EQ(stack().Request("POST", path("/refresh"), withCookies(laptop)).status, 401);
  EXPECT_EQ(stack().Request("DELETE", std::string(kSessions) + "/" + laptopID, withCookies(phone)).status, 404);
  EXPECT_EQ(me(phone).status, 200);
}

// Revoke-others from one browser: the other browser loses access and refresh at once, this one
// keeps both. A password reset then ends every session the same way.
TEST_F(AuthSessionsTest, RevokeOthersAndPasswordResetEndAccessAtOnce) {
  const std::string email = testsupport::UniqueEmail("others");
  CookieJar mine = stack().VerifiedCustomer(email, kPassword);
  CookieJar other = logIn(email, "Other/1");
  CookieJar third = logIn(email, "Third/1");
  ASSERT_EQ(me(other).status, 200);

  const auto revoked = stack().Request("POST", std::string(kSessions) + "/revoke-others", withCookies(mine));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(bodyOf(revoked), json({{"ended", 2}}));
  for (CookieJar* gone : {&other, &third}) {
    EXPECT_EQ(me(*gone).status, 401);
    const auto bearer = stack().Request("GET", path("/me"), {{"Authorization", "Bearer " + gone->Get("access_token")}});
    EXPECT_EQ(bearer.status, 401);
    EXPECT_EQ(stack().Request("POST", path("/refresh"), withCookies(*gone)).status, 401);
  }
  EXPECT_EQ(me(mine).status, 200);
  const auto refreshed = stack().Request("POST", path("/refresh"), withCookies(mine));
  ASSERT_EQ(refreshed.status, 200);
  mine.Update(refreshed);
  EXPECT_EQ(bodyOf(stack().Request("GET", kSessions, withCookies(mine))).size(), 1u);

  // A reset ends every session, the access tokens included.
  ASSERT_EQ(stack().PostJSON(path("/forgot-password"), json{{"email", email}}.dump()).status, 200);
  const auto mails = stack().MailsTo(email, 2);
  ASSERT_EQ(mails.size(), 2u);
  const auto token = testsupport::LinkToken(mails.back().mail.body, "reset-password");
  ASSERT_TRUE(token);
  ASSERT_EQ(
      stack().PostJSON(path("/reset-password"), json{{"token", *token}, {"password", "Another-Pass-77"}}.dump()).status,
      200);
  EXPECT_EQ(me(mine).status, 401);
  EXPECT_EQ(stack().Request("POST", path("/refresh"), withCookies(mine)).status, 401);
}

}  // namespace
