// Sign-in sessions through the real server and database: refresh-token rotation within a
// session, replays told from two tabs refreshing at once, and ending sessions.

#include "service/authService/tokens.h"
#include "utils/i18n/i18n.h"

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/http_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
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

std::string Path(const std::string& route) { return "/api/v1/public/auth" + route; }
std::string Text(const std::string& key) { return utils::i18n::TForLang(1, key); }
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

HttpFields WithCookies(const CookieJar& jar, HttpFields more = {}) {
  if (const auto c = jar.Header(); !c.empty()) more.emplace_back("Cookie", c);
  return more;
}

bool ClearsAuthCookies(const HttpResponse& r) {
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
  CookieJar LogIn(const std::string& email, const std::string& agent = "Browser/1") {
    CookieJar jar;
    const auto r = Stack().PostJSON(Path("/login"), json{{"email", email}, {"password", kPassword}}.dump(),
                                    {{"User-Agent", agent}});
    EXPECT_EQ(r.status, 200) << r.body;
    jar.Update(r);
    return jar;
  }
  HttpResponse Me(const CookieJar& jar) { return Stack().Request("GET", Path("/me"), WithCookies(jar)); }
};

// Two tabs of one browser refresh with the same cookie at once: both get tokens of the session and
// both keep working, here with the shared server's grace of an hour.
TEST_F(AuthSessionsTest, TwoTabsRefreshingWithinTheGraceBothKeepWorking) {
  const std::string email = testsupport::UniqueEmail("tabs");
  CookieJar browser = Stack().VerifiedCustomer(email, kPassword);
  ASSERT_TRUE(browser.Contains("refresh_token"));

  CookieJar tabA = browser;
  CookieJar tabB = browser;
  const auto a = Stack().Request("POST", Path("/refresh"), WithCookies(tabA));
  const auto b = Stack().Request("POST", Path("/refresh"), WithCookies(tabB));
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  tabA.Update(a);
  tabB.Update(b);
  EXPECT_NE(tabA.Get("refresh_token"), tabB.Get("refresh_token"));
  for (CookieJar* tab : {&tabA, &tabB}) {
    EXPECT_EQ(Me(*tab).status, 200);
    const auto again = Stack().Request("POST", Path("/refresh"), WithCookies(*tab));
    EXPECT_EQ(again.status, 200) << again.body;
    tab->Update(again);
    EXPECT_EQ(Me(*tab).status, 200);
  }
}

// Two tabs send the same cookie at the same moment over HTTP, many times. Without a grace exactly
// one refresh wins and the other is refused: a replay sees the rotation only once it is whole, so
// it never refuses the winner too. Within the grace both get tokens of their own, and each tab's
// token keeps working for its next refresh, whichever tab's rotation came first.
TEST_F(AuthSessionsTest, TwoTabsRefreshingAtOnceOverHTTP) {
  testsupport::ExtraServer strict(Stack(), {{"AUTH_REFRESH_REUSE_INTERVAL", "0s"}});
  ASSERT_TRUE(strict) << strict.Failure();
  for (const bool grace : {true, false}) {
    SCOPED_TRACE(grace ? "within the grace" : "without a grace");
    for (int round = 0; round < 10; ++round) {
      const std::string email = testsupport::UniqueEmail("race");
      const CookieJar browser = Stack().VerifiedCustomer(email, kPassword);
      std::latch start(2);
      HttpResponse replies[2];
      {
        std::vector<std::jthread> tabs;
        for (int t = 0; t < 2; ++t) {
          tabs.emplace_back([&, t] {
            start.arrive_and_wait();
            replies[t] = grace ? Stack().Request("POST", Path("/refresh"), WithCookies(browser))
                               : strict.Request("POST", Path("/refresh"), WithCookies(browser));
          });
        }
      }
      std::multiset<int> statuses{replies[0].status, replies[1].status};
      if (!grace) {
        EXPECT_EQ(statuses, (std::multiset<int>{200, 401}));
        continue;
      }
      ASSERT_EQ(statuses, (std::multiset<int>{200, 200}));
      CookieJar tabs[2] = {browser, browser};
      tabs[0].Update(replies[0]);
      tabs[1].Update(replies[1]);
      EXPECT_NE(tabs[0].Get("refresh_token"), tabs[1].Get("refresh_token"));
      for (CookieJar& tab : tabs) {
        EXPECT_EQ(Me(tab).status, 200);
        EXPECT_EQ(Stack().Request("POST", Path("/refresh"), WithCookies(tab)).status, 200);
      }
    }
  }
}

// A stolen refresh token replayed after the grace: the replay is refused with the cookies cleared,
// and the session's newest token, the victim's, stops working too.
TEST_F(AuthSessionsTest, ReplayAfterTheGraceEndsTheSession) {
  testsupport::ExtraServer strict(Stack(), {{"AUTH_REFRESH_REUSE_INTERVAL", "0s"}});
  ASSERT_TRUE(strict) << strict.Failure();
  const std::string email = testsupport::UniqueEmail("replay");
  Stack().VerifiedCustomer(email, kPassword);
  CookieJar victim = LogIn(email);
  CookieJar elsewhere = LogIn(email, "Other/2");
  const std::string stolen = victim.Get("refresh_token");

  const auto rotated = strict.Request("POST", Path("/refresh"), WithCookies(victim));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  victim.Update(rotated);

  const auto replay = strict.Request("POST", Path("/refresh"), {{"Cookie", "refresh_token=" + stolen}});
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(BodyOf(replay), json({{"error", Text("error.err_invalid_token")}}));
  EXPECT_TRUE(ClearsAuthCookies(replay));

  const auto victimNext = strict.Request("POST", Path("/refresh"), WithCookies(victim));
  EXPECT_EQ(victimNext.status, 401) << "the newest token of the session is revoked too";
  EXPECT_TRUE(ClearsAuthCookies(victimNext));
  const auto other = strict.Request("POST", Path("/refresh"), WithCookies(elsewhere));
  EXPECT_EQ(other.status, 200) << "another session of the customer lives on";
}

// One rotated token replayed by many threads at once within the grace: the replays get one token
// of the session between them, each is counted by the limit on requests (refused beyond it), and
// the session is left with a few rows and one live token, which works.
TEST_F(AuthSessionsTest, AFloodOfReplaysWithinTheGraceMultipliesNothing) {
  constexpr int kThreads = 16;
  constexpr int kEach = 20;
  constexpr int kLimit = 100;
  testsupport::ExtraServer limited(Stack(), {{"AUTH_REQUEST_LIMIT", std::to_string(kLimit)}});
  ASSERT_TRUE(limited) << limited.Failure();
  const std::string email = testsupport::UniqueEmail("flood");
  Stack().VerifiedCustomer(email, kPassword);
  CookieJar victim = LogIn(email);
  const std::string replayed = victim.Get("refresh_token");
  auto session = Stack().DB().Pool().QueryRow("SELECT session_id FROM kelvra_refresh_tokens WHERE token_hash = ?",
                                              {service::authService::hashToken(replayed)});
  ASSERT_TRUE(session);
  const auto sessionID = session->Get<std::uint64_t>(0).value();
  const auto rotated = limited.Request("POST", Path("/refresh"), WithCookies(victim));
  ASSERT_EQ(rotated.status, 200) << rotated.body;

  std::mutex mutex;
  std::map<int, int> statuses;
  std::vector<std::string> issued;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        const auto r = limited.Request("POST", Path("/refresh"), {{"Cookie", "refresh_token=" + replayed}});
        CookieJar got;
        got.Update(r);
        const std::lock_guard lock(mutex);
        ++statuses[r.status];
        if (r.status == 200) issued.push_back(got.Get("refresh_token"));
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Stack().DB().Pool().Exec("DELETE FROM kelvra_guess_counters WHERE scope = 'refresh_replay'"));

  EXPECT_EQ(statuses[200] + statuses[401] + statuses[429], kThreads * kEach) << testing::PrintToString(statuses);
  EXPECT_EQ(statuses[200], 1) << "one token for the replays between them";
  EXPECT_GE(statuses[429], kThreads * kEach - kLimit) << "every replay is counted";
  auto rows = Stack().DB().Pool().QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(rotated_at IS NULL), 0) FROM kelvra_refresh_tokens WHERE session_id = ?",
      {sessionID});
  ASSERT_TRUE(rows);
  EXPECT_LE(rows->Get<std::int64_t>(0).value(), 3) << "the replayed token, the victim's and the replay's";
  EXPECT_EQ(rows->Get<std::int64_t>(1).value(), 1) << "a session holds one live token";
  ASSERT_EQ(issued.size(), 1u);
  const auto next = limited.Request("POST", Path("/refresh"), {{"Cookie", "refresh_token=" + issued.front()}});
  EXPECT_EQ(next.status, 200) << next.body;
}

constexpr const char* kSessions = "/api/v1/restricted/sessions";

// The list: the customer's own sessions only, newest first, with where they were last used and
// which one is asking.
TEST_F(AuthSessionsTest, ListShowsTheCustomersOwnSessionsNewestFirst) {
  const std::string email = testsupport::UniqueEmail("list");
  Stack().VerifiedCustomer(email, kPassword);  // a first session, from the registration
  const CookieJar laptop = LogIn(email, "Laptop/1.0");
  const CookieJar phone = LogIn(email, "Phone/2.0 \xc3\xa9");
  const std::string stranger = testsupport::UniqueEmail("stranger");
  const CookieJar strangers = Stack().VerifiedCustomer(stranger, kPassword);

  const auto listed = Stack().Request("GET", kSessions, WithCookies(phone));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json sessions = BodyOf(listed);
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
  const auto theirs = BodyOf(Stack().Request("GET", kSessions, WithCookies(strangers)));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(Stack().Request("GET", kSessions).status, 401);

  // Ending one: only the customer's own, by its decimal id; anything else is 404.
  const std::string theirID = std::to_string(theirs[0]["id"].get<std::uint64_t>());
  const std::string laptopID = std::to_string(sessions[1]["id"].get<std::uint64_t>());
  for (const std::string& bad : {theirID, std::string("0"), std::string("abc"), laptopID + "x",
                                 std::string("99999999999999999999999"), std::string("")}) {
    SCOPED_TRACE(bad);
    const auto r = Stack().Request("DELETE", std::string(kSessions) + "/" + bad, WithCookies(phone));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text("error.err_session_not_found")}}));
  }
  EXPECT_EQ(Stack().Request("GET", Path("/me"), WithCookies(strangers)).status, 200) << "untouched";

  const auto ended = Stack().Request("DELETE", std::string(kSessions) + "/" + laptopID, WithCookies(phone));
  EXPECT_EQ(ended.status, 204) << ended.body;
  EXPECT_EQ(Me(laptop).status, 401) << "its access token stops working at once";
  EXPECT_EQ(Stack().Request("POST", Path("/refresh"), WithCookies(laptop)).status, 401);
  EXPECT_EQ(Stack().Request("DELETE", std::string(kSessions) + "/" + laptopID, WithCookies(phone)).status, 404);
  EXPECT_EQ(Me(phone).status, 200);
}

// Revoke-others from one browser: the other browser loses access and refresh at once, this one
// keeps both. A password reset then ends every session the same way.
TEST_F(AuthSessionsTest, RevokeOthersAndPasswordResetEndAccessAtOnce) {
  const std::string email = testsupport::UniqueEmail("others");
  CookieJar mine = Stack().VerifiedCustomer(email, kPassword);
  CookieJar other = LogIn(email, "Other/1");
  CookieJar third = LogIn(email, "Third/1");
  ASSERT_EQ(Me(other).status, 200);

  const auto revoked = Stack().Request("POST", std::string(kSessions) + "/revoke-others", WithCookies(mine));
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(BodyOf(revoked), json({{"ended", 2}}));
  for (CookieJar* gone : {&other, &third}) {
    EXPECT_EQ(Me(*gone).status, 401);
    const auto bearer = Stack().Request("GET", Path("/me"), {{"Authorization", "Bearer " + gone->Get("access_token")}});
    EXPECT_EQ(bearer.status, 401);
    EXPECT_EQ(Stack().Request("POST", Path("/refresh"), WithCookies(*gone)).status, 401);
  }
  EXPECT_EQ(Me(mine).status, 200);
  const auto refreshed = Stack().Request("POST", Path("/refresh"), WithCookies(mine));
  ASSERT_EQ(refreshed.status, 200);
  mine.Update(refreshed);
  EXPECT_EQ(BodyOf(Stack().Request("GET", kSessions, WithCookies(mine))).size(), 1u);

  // A reset ends every session, the access tokens included.
  ASSERT_EQ(Stack().PostJSON(Path("/forgot-password"), json{{"email", email}}.dump()).status, 200);
  const auto mails = Stack().MailsTo(email, 2);
  ASSERT_EQ(mails.size(), 2u);
  const auto token = testsupport::LinkToken(mails.back().mail.body, "reset-password");
  ASSERT_TRUE(token);
  ASSERT_EQ(
      Stack().PostJSON(Path("/reset-password"), json{{"token", *token}, {"password", "Another-Pass-77"}}.dump()).status,
      200);
  EXPECT_EQ(Me(mine).status, 401);
  EXPECT_EQ(Stack().Request("POST", Path("/refresh"), WithCookies(mine)).status, 401);
}

}  // namespace
