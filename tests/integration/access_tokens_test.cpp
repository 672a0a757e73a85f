// Read-only access tokens through the real server and database: making, listing and ending them,
// what a bearer kvt_ token may reach, when it stops admitting, and how often its last use is written.

#include "utils/i18n/i18n.h"

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::CookieJar;
using testsupport::HttpFields;
using testsupport::HttpResponse;

// Runs each case over HTTP against a running server and then looks into the database for what the
// replies do not show. A test registers its own customer under a unique address and works on that
// customer's rows, which keeps the tests apart in one schema. Requests made with the session
// cookies go through Call and those made with a token through Bearer, so a result can be put down
// to one kind of credential. States that would need time to pass, such as an expired token or an
// old last use, are written straight into the tables before the request that meets them.
constexpr const char* kPassword = "Sturdy-Pass-42";
const std::string kTokens = "/api/v1/restricted/account/tokens";
const std::string kGetRepos = "/api/v1/restricted/repo/get-repos";

// Error texts are looked up in the catalogue under language 1, so rewording a message does not
// break the tests.
std::string Text(const std::string& key) { return utils::i18n::TForLang(1, key); }
// With exceptions off, a body that is not JSON becomes a discarded value, and the fault shows as a
// mismatch in the calling assertion instead of ending the test with a throw.
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

class AccessTokensTest : public testsupport::AuthStackSuite {
 protected:
  // An empty jar sends no Cookie header and an empty body no Content-Type. The jar is const:
  // cookies set by the reply are not taken over.
  static HttpResponse Call(const CookieJar& jar, const std::string& method, const std::string& path,
                           const std::string& body = {}) {
    HttpFields headers;
    if (const auto c = jar.Header(); !c.empty()) headers.emplace_back("Cookie", c);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Stack().Request(method, path, headers, body);
  }
  // Sends no cookie, so only the Authorization header can admit the request.
  static HttpResponse Bearer(const std::string& token, const std::string& method, const std::string& path) {
    return Stack().Request(method, path, HttpFields{{"Authorization", "Bearer " + token}});
  }
  // Gives 0 when no row comes back.
  static std::uint64_t IdOf(const std::string& email) {
    auto row = Stack().DB().Pool().QueryRow("SELECT id FROM kelvra_customers WHERE email = ?", {email});
    return row ? row->Get<std::uint64_t>(0).value() : 0;
  }
  // Gives -1 when no row comes back, a value COUNT(*) cannot have, so a failed query never passes
  // for an expected 0.
  static std::int64_t Count(const std::string& sqlText, const sql::Params& params) {
    auto row = Stack().DB().Pool().QueryRow(sqlText, params);
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }
  // ASSERT_TRUE needs a void function and leaves only this helper: the calling test is marked
  // failed but runs on.
  static void Exec(const std::string& sqlText, const sql::Params& params) {
    ASSERT_TRUE(Stack().DB().Pool().Exec(sqlText, params)) << sqlText;
  }
  // Compares the whole body, so an additional member beside "error" fails as well.
  static void ExpectError(const HttpResponse& r, int status, const std::string& key) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text(key)}})) << key;
  }
  // A new token of `jar`'s customer: its reply's body.
  static json Make(const CookieJar& jar, const std::string& name = "script", int days = 30) {
    const auto r = Call(jar, "POST", kTokens, json{{"name", name}, {"expires_in_days", days}}.dump());
    // EXPECT and not ASSERT, because the function returns a value. After a failure the caller gets
    // the error body, which has no "token" to read.
    EXPECT_EQ(r.status, 201) << r.body;
    return BodyOf(r);
  }
};

TEST_F(AccessTokensTest, TokenIsShownOnceStoredAsDigestAndReadsTheOwnersReports) {
  const std::string email = testsupport::UniqueEmail("tokens-use");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);
  // Derived from the customer's id so that customers do not share a repo: id 12 gives 880012.
  const std::uint64_t repo = 880000 + id;
  Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, ?)", {id, repo});

  const auto made = Call(jar, "POST", kTokens, R"({"name":"Invoicing script","expires_in_days":90})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.Header("Cache-Control"), "no-store");
  // ordered_json keeps the members in the order they were sent, where plain json would sort them
  // by name. The comparison below therefore fixes the order as well as the set of members.
  const auto created = nlohmann::ordered_json::parse(made.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "token", "created_at", "expires_at"}));
  const std::string token = created["token"];
  // regex_match must cover the whole string, so a token is exactly 44 characters: the prefix of 4
  // and 40 more.
  EXPECT_TRUE(std::regex_match(token, std::regex("kvt_[0-9A-Za-z]{40}"))) << token;
  EXPECT_EQ(created["name"], "Invoicing script");

  // Only the digest is kept, and nothing stored holds the token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_access_tokens WHERE customer_id = ? AND token_hash = SHA2(?, 256)",
                  {id, token}),
            1);
  // The event names the token by its row id, for instance "token=17", and not by its text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_auth_events WHERE customer_id = ? AND event = ? AND detail = ?",
                  {id, "access_token_created", "token=" + std::to_string(created["id"].get<std::uint64_t>())}),
            1);
  // Searches the events of all customers, since the token's text must not turn up under another
  // one either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_auth_events WHERE LOCATE(?, detail) > 0", {token}), 0);

  const auto listed = Call(jar, "GET", kTokens);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(BodyOf(listed).size(), 1U);
  const json entry = BodyOf(listed)[0];
  EXPECT_EQ(entry["id"], created["id"]);
  EXPECT_EQ(entry["created_at"], created["created_at"]);
  EXPECT_EQ(entry["expires_at"], created["expires_at"]);
  // Holds only because the token has not been used yet; the first Bearer call comes further down.
  EXPECT_EQ(entry["last_used_at"], nullptr);
  EXPECT_FALSE(entry.contains("token"));
  // Searches the raw body, which also catches the token under another member name.
  EXPECT_EQ(listed.body.find(token), std::string::npos);

  const auto repos = Bearer(token, "GET", kGetRepos);
  ASSERT_EQ(repos.status, 200) << repos.body;
  EXPECT_EQ(BodyOf(repos), json::array({repo}));
  // A last use that was null is written by the first request, with no minute to wait for.
  EXPECT_NE(BodyOf(Call(jar, "GET", kTokens))[0]["last_used_at"], nullptr);
}

TEST_F(AccessTokensTest, TokenIsRefusedEverywhereButReadingTheRepoRoutes) {
  const std::string email = testsupport::UniqueEmail("tokens-scope");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::string token = Make(jar)["token"];
  // The last three are near misses of the admitted route: the right path with another method, a
  // path that merely begins with the same letters, and the bare parent path.
  const struct {
    const char* method;
    std::string path;
  } refused[] = {
      {"GET", "/api/v1/restricted/account"},
      {"GET", "/api/v1/restricted/account/export"},
      {"GET", kTokens},
      {"POST", kTokens},
      {"DELETE", kTokens + "/1"},
      {"GET", "/api/v1/restricted/sessions"},
      {"POST", "/api/v1/restricted/sessions/revoke-others"},
      {"GET", "/api/v1/restricted/admin/customers"},
      {"POST", kGetRepos},
      {"GET", "/api/v1/restricted/repository/get-repos"},
      {"GET", "/api/v1/restricted/repo"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // 403 and not 401: the token itself is valid here, and only the route or method is out of its
    // reach.
    ExpectError(Bearer(token, c.method, c.path), 403, "error.err_access_token_read_only");
  }
  // Nothing was made or ended through the token.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_access_tokens WHERE customer_id = ?", {IdOf(email)}), 1);
  // Being refused does not end the token.
  EXPECT_EQ(Bearer(token, "GET", kGetRepos).status, 200);
}

TEST_F(AccessTokensTest, TokenStopsAdmittingWhenEndedExpiredOrItsCustomerIsGone) {
  const std::string email = testsupport::UniqueEmail("tokens-refused");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);
  const std::string token = Make(jar)["token"];
  // Shows that the token works before anything is broken; without this the refusals below would
  // prove nothing.
  ASSERT_EQ(Bearer(token, "GET", kGetRepos).status, 200);

  // The malformed cases differ from the good token in one respect each: 43 characters, 45
  // characters, or 44 with a last character outside the alphabet. They need no SQL, hence the null
  // statements.
  const struct {
    const char* what;
    std::string tokenSent;
    const char* breakIt;  // a statement on the customer's row or tokens, undone afterwards by `mend`
    const char* mend;
  } cases[] = {
      {"well-formed, unknown", "kvt_" + std::string(40, 'A'), nullptr, nullptr},
      {"too short", token.substr(0, token.size() - 1), nullptr, nullptr},
      {"too long", token + "a", nullptr, nullptr},
      {"not base62", token.substr(0, token.size() - 1) + "-", nullptr, nullptr},
      {"prefix only", "kvt_", nullptr, nullptr},
      {"expired", token,
       "UPDATE kelvra_access_tokens SET expires_at = NOW(3) - INTERVAL 1 SECOND WHERE customer_id = ?",
       "UPDATE kelvra_access_tokens SET expires_at = NOW(3) + INTERVAL 1 DAY WHERE customer_id = ?"},
      {"customer deactivated", token, "UPDATE kelvra_customers SET is_active = 0 WHERE id = ?",
       "UPDATE kelvra_customers SET is_active = 1 WHERE id = ?"},
      {"customer deleted", token, "UPDATE kelvra_customers SET deleted_at = NOW(3) WHERE id = ?",
       "UPDATE kelvra_customers SET deleted_at = NULL WHERE id = ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.breakIt != nullptr) Exec(c.breakIt, {id});
    const auto r = Bearer(c.tokenSent, "GET", kGetRepos);
    EXPECT_EQ(r.status, 401) << r.body;
    // The text is the same for each cause, so the reply does not tell an unknown token from an
    // expired one or from a deactivated customer.
    EXPECT_EQ(BodyOf(r), json({{"error", "invalid or expired token"}}));
    // Refused before the route is looked at.
    EXPECT_EQ(Bearer(c.tokenSent, "GET", "/api/v1/restricted/account").status, 401);
    if (c.mend != nullptr) Exec(c.mend, {id});
    // Must come after `mend`: it shows that the broken condition alone caused the refusal and that
    // the next case starts from a working token.
    EXPECT_EQ(Bearer(token, "GET", kGetRepos).status, 200);
  }

  // Ended: another customer cannot, the owner can, once.
  CookieJar other = Stack().VerifiedCustomer(testsupport::UniqueEmail("tokens-other"), kPassword);
  const std::string tokenID = std::to_string(BodyOf(Call(jar, "GET", kTokens))[0]["id"].get<std::uint64_t>());
  // Another customer's token is answered like one that does not exist, so ids cannot be probed.
  ExpectError(Call(other, "DELETE", kTokens + "/" + tokenID), 404, "error.err_access_token_not_found");
  EXPECT_EQ(Bearer(token, "GET", kGetRepos).status, 200);
  const auto ended = Call(jar, "DELETE", kTokens + "/" + tokenID);
  EXPECT_EQ(ended.status, 204) << ended.body;
  EXPECT_EQ(Bearer(token, "GET", kGetRepos).status, 401);
  ExpectError(Call(jar, "DELETE", kTokens + "/" + tokenID), 404, "error.err_access_token_not_found");
  // The last value is 2^64, one more than 64 bits hold; it must be refused and not wrap round to
  // 0.
  for (const char* bad : {"0", "x", "-1", "18446744073709551616"}) {
    ExpectError(Call(jar, "DELETE", kTokens + "/" + bad), 404, "error.err_access_token_not_found");
  }
  EXPECT_EQ(BodyOf(Call(jar, "GET", kTokens)), json::array());
  // Exactly one event, although the owner's second attempt also named this token: only the ending
  // that took effect is recorded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kelvra_auth_events WHERE customer_id = ? AND event = ? AND detail = ?",
                  {id, "access_token_ended", "token=" + tokenID}),
            1);
}

TEST_F(AccessTokensTest, CreationOutsideTheRulesIsRefused) {
  CookieJar jar = Stack().VerifiedCustomer(testsupport::UniqueEmail("tokens-bad"), kPassword);
  // A missing, unknown or wrongly typed member is a bad body; a well-typed value outside the
  // limits is a bad token. 5.5 falls in the first group, while 18446744073709551615, the largest
  // unsigned 64-bit number, falls in the second.
  const struct {
    std::string body;
    const char* key;
  } cases[] = {
      {R"({"name":"x"})", "error.err_invalid_body"},
      {R"({"expires_in_days":5})", "error.err_invalid_body"},
      {R"({"name":"x","expires_in_days":5,"scope":"all"})", "error.err_invalid_body"},
      {R"({"name":7,"expires_in_days":5})", "error.err_invalid_body"},
      {R"({"name":"x","expires_in_days":"5"})", "error.err_invalid_body"},
      {R"({"name":"x","expires_in_days":5.5})", "error.err_invalid_body"},
      {R"(["name","expires_in_days"])", "error.err_invalid_body"},
      {R"({"name":"x","expires_in_days":0})", "error.err_bad_access_token"},
      {R"({"name":"x","expires_in_days":366})", "error.err_bad_access_token"},
      {R"({"name":"x","expires_in_days":-1})", "error.err_bad_access_token"},
      {R"({"name":"x","expires_in_days":18446744073709551615})", "error.err_bad_access_token"},
      {R"({"name":"","expires_in_days":5})", "error.err_bad_access_token"},
      {R"({"name":"   ","expires_in_days":5})", "error.err_bad_access_token"},
      {R"({"name":"a\u0007b","expires_in_days":5})", "error.err_bad_access_token"},
      {json{{"name", std::string(101, 'a')}, {"expires_in_days", 5}}.dump(), "error.err_bad_access_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectError(Call(jar, "POST", kTokens, c.body), 400, c.key);
  }
  // None of the refused requests may have left a token behind.
  EXPECT_EQ(BodyOf(Call(jar, "GET", kTokens)), json::array());
  // The edges are taken.
  EXPECT_EQ(Make(jar, std::string(100, 'a'), 365)["name"], std::string(100, 'a'));
  EXPECT_EQ(Make(jar, "Zoë's sheet", 1)["name"], "Zoë's sheet");
}

TEST_F(AccessTokensTest, CustomerHoldsAtMostFiftyTokens) {
  const std::string email = testsupport::UniqueEmail("tokens-many");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);
  // The rows are inserted already expired, which shows that expired tokens count towards the limit
  // until they are ended.
  for (int i = 0; i < 49; ++i) {
    // The digest is taken from the customer's id and the counter, such as '7-0' and '7-1', so no
    // two rows share one.
    Exec(
        "INSERT INTO kelvra_access_tokens (customer_id, name, token_hash, created_at, expires_at) "
        "VALUES (?, 'old', SHA2(CONCAT(?, '-', ?), 256), NOW(3), NOW(3) - INTERVAL 1 DAY)",
        {id, id, i});
  }
  // 49 rows and this one make 50, the last that fits; the next request is the 51st.
  const json last = Make(jar);
  ExpectError(Call(jar, "POST", kTokens, R"({"name":"one more","expires_in_days":5})"), 409,
              "error.err_too_many_access_tokens");
  ASSERT_EQ(Call(jar, "DELETE", kTokens + "/" + std::to_string(last["id"].get<std::uint64_t>())).status, 204);
  // Ending one brings the count back to 49, and Make expects a 201 again.
  Make(jar);
}

TEST_F(AccessTokensTest, LastUseIsWrittenAtMostOnceAMinute) {
  const std::string email = testsupport::UniqueEmail("tokens-touch");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);
  const std::string token = Make(jar)["token"];
  // The seconds are the first placeholder and the id the second, hence {30, id} below.
  const char* kSet = "UPDATE kelvra_access_tokens SET last_used_at = NOW(3) - INTERVAL ? SECOND WHERE customer_id = ?";
  // The 20 seconds lie between the two outcomes: a use left at 30 seconds ago is not counted, a
  // fresh write is, even if the request was slow.
  const char* kMoved =
      "SELECT COUNT(*) FROM kelvra_access_tokens WHERE customer_id = ? AND last_used_at > NOW(3) - INTERVAL 20 SECOND";
  // Used 30 seconds ago: left alone. Used 61 seconds ago: written.
  Exec(kSet, {30, id});
  ASSERT_EQ(Bearer(token, "GET", kGetRepos).status, 200);
  EXPECT_EQ(Count(kMoved, {id}), 0);
  Exec(kSet, {61, id});
  ASSERT_EQ(Bearer(token, "GET", kGetRepos).status, 200);
  EXPECT_EQ(Count(kMoved, {id}), 1);
}

TEST_F(AccessTokensTest, ConcurrentUsesWriteTheLastUseOnce) {
  const std::string email = testsupport::UniqueEmail("tokens-race");
  CookieJar jar = Stack().VerifiedCustomer(email, kPassword);
  const std::uint64_t id = IdOf(email);
  const std::string token = Make(jar)["token"];
  // Every write of the last use leaves a row, so that a read-then-write would show as several.
  Exec("CREATE TABLE IF NOT EXISTS test_access_token_touches (token_id BIGINT UNSIGNED NOT NULL)", {});
  // Fires once for each row updated, so an UPDATE whose condition no longer matches leaves no
  // trace.
  Exec(
      "CREATE TRIGGER IF NOT EXISTS test_access_token_touched AFTER UPDATE ON kelvra_access_tokens FOR EACH ROW "
      "INSERT INTO test_access_token_touches (token_id) VALUES (NEW.id)",
      {});
  constexpr int kClients = 16;
  // Sized before the threads start: each writes its own element, so no lock is needed, and the
  // values are read after the joins.
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, i] { statuses[i] = Bearer(token, "GET", kGetRepos).status; });
  }
  for (auto& t : clients) t.join();
  // Dropped after the joins, so that no write goes uncounted, and before the checks, so that later
  // updates of the table are not recorded.
  Exec("DROP TRIGGER IF EXISTS test_access_token_touched", {});
  for (const int status : statuses) EXPECT_EQ(status, 200);
  // The join keeps to this customer's token, as the touches table is not emptied.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM test_access_token_touches t JOIN kelvra_access_tokens a ON a.id = t.token_id "
                  "WHERE a.customer_id = ?",
                  {id}),
            1);
}

}  // namespace
