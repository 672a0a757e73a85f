// The administration API, the customer's repository names and the CSV export, end to end: the
// server process over loopback on a real database. The administrator check from the stored role,
// search and paging, grants and revokes, activation with its sessions, the refusals of bad
// input, the audit trail of the changes, and the CSV judged by Python's csv module against the
// JSON report.

#include "db/mariadb.h"
#include "utils/i18n/i18n.h"

#include "support/auth_server.h"
#include "support/command.h"
#include "support/judges.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::CookieJar;
using testsupport::HttpFields;
using testsupport::HttpResponse;

// Drives a running server over HTTP and compares its replies with the rows left in the database.
// The fixture registers verified customers, keeps their cookies and sends requests under an
// account's access token. Role changes and odd data that the API would not create are written
// straight into the tables. The tests share one server stack, so they tell their own rows apart by
// unique e-mails, process-id tags or fixed id ranges. Accounts must exist and be signed in before
// a request is made in their name.
constexpr const char* kPassword = "Sturdy-Pass-42";
const std::string kAdmin = "/api/v1/restricted/admin";
const std::string kRepo = "/api/v1/restricted/repo";

// Expected messages come from the translation table by key, so rewording a message does not break
// a test, whereas answering with a different key does.
std::string Text(const std::string& key, std::uint64_t lang = 1) { return utils::i18n::TForLang(lang, key); }
// Parses with exceptions turned off: a body that is not JSON becomes a discarded value, and an
// equality check on it fails with the body printed instead of the parse aborting the test.
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

// Copying an account copies its cookies too, so a copy can sign in again while the original keeps
// its old tokens. An id of 0 means that the customer's row was not found.
struct Account {
  std::uint64_t id = 0;
  std::string email;
  CookieJar jar;
};

class AdminEndpointsTest : public testsupport::AuthStackSuite {
 protected:
  // Registers and signs in first, then looks up the id by e-mail. The administrator role is
  // written afterwards, so the token in the jar dates from before the promotion; this works
  // because the server takes the role from the stored row. Failures are reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  Account NewAccount(const std::string& prefix, bool admin = false) {
    Account a;
    a.email = testsupport::UniqueEmail(prefix);
    a.jar = Stack().VerifiedCustomer(a.email, kPassword);
    EXPECT_TRUE(a.jar.Contains("access_token")) << a.email;
    auto row = Stack().DB().Pool().QueryRow("SELECT id FROM kelvra_customers WHERE email = ?", {a.email});
    EXPECT_TRUE(row);
    if (row) a.id = row->Get<std::uint64_t>(0).value_or(0);
    if (admin) SetRole(a, "admin");
    return a;
  }
  // Writes the role straight into the table, past the API's checks. That gives the first
  // administrator its role without needing another one, and lets a test store a value the API
  // refuses, such as "Admin".
  void SetRole(const Account& a, const std::string& role) {
    ASSERT_TRUE(Stack().DB().Pool().Exec("UPDATE kelvra_customers SET role = ? WHERE id = ?", {role, a.id}));
  }
  // A failed ASSERT leaves just this helper. The failure is recorded, but the calling test carries
  // on with its next statement.
  void Exec(const std::string& sqlText, const sql::Params& params = {}) {
    auto r = Stack().DB().Pool().Exec(sqlText, params);
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A request with the account's access-token cookie; a JSON body when `body` is set.
  HttpResponse Call(const Account& a, const std::string& method, const std::string& target,
                    const std::string& body = {}, HttpFields headers = {}) {
    // The headers are taken by value, so a caller's own list can be reused after this cookie is
    // appended. The refresh token is not sent, which means an expired or ended session shows up as
    // a refusal and is not renewed.
    headers.emplace_back("Cookie", "access_token=" + a.jar.Get("access_token"));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Stack().Request(method, target, headers, body);
  }
  // The audit rows that name `a` as the acting administrator or as a customer an administrator
  // changed, oldest first, as "event customer actor detail ip user_agent".
  std::vector<std::string> AdminEvents(const Account& a) {
    // The id is bound twice, once as actor and once as customer. The actor_id IS NOT NULL part
    // keeps out the customer's own sign-ins, which have no actor. Ordering by id gives the order
    // of insertion.
    auto rows = Stack().DB().Pool().Query(
        "SELECT event, customer_id, actor_id, detail, ip, user_agent FROM kelvra_auth_events"
        " WHERE actor_id = ? OR (customer_id = ? AND actor_id IS NOT NULL) ORDER BY id",
        {a.id, a.id});
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    // EXPECT does not stop the function, so this return is what prevents the loop from
    // dereferencing a failed result.
    if (!rows) return out;
    for (const auto& row : *rows) {
      // NULL text columns print as "?" and NULL numbers as 0, while an empty string prints as
      // nothing. A row with an empty user agent therefore ends in a space, which the expectations
      // below rely on.
      out.push_back(
          row.Get<std::string>(0).value_or("?") + " " + std::to_string(row.Get<std::uint64_t>(1).value_or(0)) + " " +
          std::to_string(row.Get<std::uint64_t>(2).value_or(0)) + " " + row.Get<std::string>(3).value_or("?") + " " +
          row.Get<std::string>(4).value_or("?") + " " + row.Get<std::string>(5).value_or("?"));
    }
    return out;
  }
  std::string CustomerPath(std::uint64_t id) { return kAdmin + "/customers/" + std::to_string(id); }
  // Serves PUT (grant) and DELETE (revoke) alike; the method decides which one happens.
  std::string GrantPath(std::uint64_t id, std::uint64_t repo) {
    return CustomerPath(id) + "/repositories/" + std::to_string(repo);
  }
};

// Compares the whole body, so an error reply with an additional field fails as well. The language
// must match the request's for the text to agree.
void ExpectError(const HttpResponse& r, int status, const std::string& key, std::uint64_t lang = 1) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(BodyOf(r), (json{{"error", Text(key, lang)}})) << r.body;
}

// Sends one request per route as a plain customer and again without a cookie, then changes the
// stored role twice under the same token to show that the token itself carries no right to the
// group.
TEST_F(AdminEndpointsTest, OnlyAStoredAdministratorRoleOpensTheGroup) {
  const Account customer = NewAccount("plain");
  // The last entry does not exist, yet the same 403 is expected: the role is checked before the
  // route is looked up, so a plain customer cannot tell which routes there are.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/customers"},
      {"GET", "/customers/" + std::to_string(customer.id)},
      {"GET", "/customers/" + std::to_string(customer.id) + "/events"},
      {"PATCH", "/customers/" + std::to_string(customer.id)},
      {"PUT", "/customers/" + std::to_string(customer.id) + "/repositories/1"},
      {"DELETE", "/customers/" + std::to_string(customer.id) + "/repositories/1"},
      {"GET", "/repositories"},
      {"GET", "/no-such-route"},
  };
  for (const auto& [method, route] : routes) {
    SCOPED_TRACE(method + " " + route);
    // The PATCH body would make the caller an administrator. The PUT, DELETE and GET entries after
    // it still expect 403, which would fail if that change had been made.
    ExpectError(Call(customer, method, kAdmin + route, method == "PATCH" ? R"({"role":"admin"})" : ""), 403,
                "error.err_admin_required");
    // With no cookie the caller is unknown, so the answer is 401 (not signed in) and not 403
    // (signed in without the role).
    EXPECT_EQ(Stack().Request(method, kAdmin + route).status, 401);
  }
  // The message follows the request's language.
  ExpectError(Call(customer, "GET", kAdmin + "/customers?lang_id=2"), 403, "error.err_admin_required", 2);
  // The role is read at every request: the same token opens the group once the row says admin,
  // and closes it again when it no longer does.
  SetRole(customer, "admin");
  EXPECT_EQ(Call(customer, "GET", kAdmin + "/customers").status, 200);
  // Differs from "admin" in case alone, so the 403 that follows shows that the role is compared
  // exactly, whatever the column's collation would consider equal.
  SetRole(customer, "Admin");
  EXPECT_EQ(Call(customer, "GET", kAdmin + "/customers").status, 403);
  // Nothing was changed by the refused PATCH.
  auto role = Stack().DB().Pool().QueryRow("SELECT role FROM kelvra_customers WHERE id = ?", {customer.id});
  ASSERT_TRUE(role);
  EXPECT_EQ(role->Get<std::string>(0).value_or(""), "Admin");
}

// Inserts five customers under a tag of this process, then checks paging with exact counts, text
// search with awkward characters, and the refusal of bad parameters on both lists.
TEST_F(AdminEndpointsTest, CustomersAreSearchedAndPaged) {
  const Account admin = NewAccount("searcher", true);
  // The process id keeps rows left by another run out of the exact counts below.
  const std::string tag = "zq" + std::to_string(getpid());
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    // Customers 0 to 2 are alike except for their e-mail. Number 3 has a non-ASCII first name, and
    // number 4 a last name containing the two LIKE wildcards, for the searches further down.
    Exec(
        "INSERT INTO kelvra_customers (email, first_name, last_name, role, provider, is_active, email_verified,"
        " created_at, updated_at) VALUES (?, ?, ?, 'user', 'local', TRUE, FALSE, NOW(3), NOW(3))",
        {tag + "-" + std::to_string(i) + "@x.test", i == 3 ? "Żaneta" : "Ann", i == 4 ? "100%_sure" : "Lee"});
    auto row = Stack().DB().Pool().QueryRow("SELECT LAST_INSERT_ID()");
    ASSERT_TRUE(row);
    ids.push_back(row->Get<std::uint64_t>(0).value_or(0));
  }
  // A soft-deleted customer is found by no search.
  Exec("INSERT INTO kelvra_customers (email, first_name, role, deleted_at) VALUES (?, 'Ann', 'user', NOW(3))",
       {tag + "-deleted@x.test"});
  // Repository 9 is granted twice and inserted ahead of 3, so the expected [3, 9] proves both the
  // removal of duplicates and the sorting.
  Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, 9), (?, 3), (?, 9)", {ids[0], ids[0], ids[0]});

  const auto page1 = Call(admin, "GET", kAdmin + "/customers?query=" + tag + "&page_number=1&elements_per_page=2");
  ASSERT_EQ(page1.status, 200) << page1.body;
  const json b1 = BodyOf(page1);
  // Counts the matches of the whole search, not of the page: five customers, two of them shown.
  // The soft-deleted one would make it six.
  EXPECT_EQ(b1["items_count"], 5);
  ASSERT_EQ(b1["items"].size(), 2u);
  const json& first = b1["items"][0];
  EXPECT_EQ(first["id"], ids[0]);
  EXPECT_EQ(first["email"], tag + "-0@x.test");
  EXPECT_EQ(first["first_name"], "Ann");
  EXPECT_EQ(first["last_name"], "Lee");
  EXPECT_EQ(first["role"], "user");
  EXPECT_EQ(first["provider"], "local");
  EXPECT_EQ(first["is_active"], true);
  EXPECT_EQ(first["email_verified"], false);
  EXPECT_TRUE(first["created_at"].is_string());
  // These rows were inserted without a sign-in. A NULL time is left out of the object, not sent as
  // null.
  EXPECT_FALSE(first.contains("last_login_at"));
  EXPECT_EQ(first["repository_ids"], json::array({3, 9})) << "once each, ascending";
  for (const char* secret : {"password", "email_verification_token", "password_reset_token", "provider_id"}) {
    EXPECT_FALSE(first.contains(secret)) << secret;
  }
  // Page 3 at two per page skips four customers and leaves the fifth, ids[4], alone on the last
  // page.
  const json b3 = BodyOf(Call(admin, "GET", kAdmin + "/customers?query=" + tag + "&page_number=3&elements_per_page=2"));
  ASSERT_EQ(b3["items"].size(), 1u);
  EXPECT_EQ(b3["items"][0]["id"], ids[4]);
  const json beyond =
      BodyOf(Call(admin, "GET", kAdmin + "/customers?query=" + tag + "&page_number=4&elements_per_page=2"));
  // Past the last page the "items" key is missing altogether while the count stays 5. Readers of
  // these lists therefore need a default for "items", as the search loop below has.
  EXPECT_EQ(beyond, (json{{"items_count", 5}}));

  struct Search {
    std::string query;
    std::vector<std::uint64_t> found;
  };
  // Each query is already percent-encoded. "Lee%25" decodes to "Lee%": as a wildcard it would find
  // customers 0 to 3, whose last name is Lee, but as plain text it finds nobody.
  const Search searches[] = {
      {tag + "-3", {ids[3]}},
      {"ZQ" + tag.substr(2) + "-3%40X.TEST", {ids[3]}},  // the e-mail, case ignored
      {"%C5%BBaneta%20lee", {ids[3]}},         // "Żaneta lee": first and last name, case ignored
      {"%C5%BCANETA", {ids[3]}},               // lower-case Ż found by upper-case letters
      {"100%25_", {ids[4]}},                    // % and _ are plain characters
      {"0%25_", {ids[4]}},
      {"Lee%25", {}},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.query);
    // Asks for the largest page accepted, since a search without the tag may also match customers
    // of other tests, which the tag check below then drops.
    const json b = BodyOf(Call(admin, "GET", kAdmin + "/customers?elements_per_page=100&query=" + s.query));
    std::vector<std::uint64_t> found;
    for (const json& c : b.value("items", json::array())) {
      const std::string email = c["email"];
      if (email.starts_with(tag)) found.push_back(c["id"]);
    }
    EXPECT_EQ(found, s.found) << b.dump();
  }
  // Defaults: page 1 of 20.
  const json all = BodyOf(Call(admin, "GET", kAdmin + "/customers"));
  EXPECT_LE(all["items"].size(), 20u);
  // The five inserted customers and the administrator make at least six; customers of other tests
  // may add to that, so no exact number is possible.
  EXPECT_GE(all["items_count"].get<int>(), 6);

  std::string longest;
  // Decodes to 200 bytes but 100 characters. Its acceptance, and the refusal below of the same
  // text with one more letter, show that the limit is 100 characters and not bytes.
  for (int i = 0; i < 100; ++i) longest += "%C5%BB";  // 100 characters of two bytes each
  EXPECT_EQ(Call(admin, "GET", kAdmin + "/customers?query=" + longest).status, 200);
  struct Bad {
    std::string query;
    const char* key;
  };
  // The paging values fail in different ways: 0 and -1 are below the range, "x" and 1.5 are not
  // whole numbers, 101 is one above the largest page size used here, and 99999999999999999999 does
  // not fit in 64 bits.
  const Bad bad[] = {
      {"query=" + longest + "a", "error.err_bad_search_query"},
      {"query=%FF", "error.err_bad_search_query"},
      {"query=%C0%AF", "error.err_bad_search_query"},  // an overlong '/'
      {"query=%ED%A0%80", "error.err_bad_search_query"},  // a surrogate
      {"query=a%00b", "error.err_bad_search_query"},
      {"query=a%0Ab", "error.err_bad_search_query"},
      {"page_number=0", "error.err_bad_paging"},
      {"page_number=-1", "error.err_bad_paging"},
      {"page_number=x", "error.err_bad_paging"},
      {"page_number=1000000001", "error.err_bad_paging"},
      {"page_number=99999999999999999999", "error.err_bad_paging"},
      {"elements_per_page=0", "error.err_bad_paging"},
      {"elements_per_page=101", "error.err_bad_paging"},
      {"elements_per_page=1.5", "error.err_bad_paging"},
  };
  for (const Bad& b : bad) {
    // Both lists must refuse the same values with the same message.
    for (const char* list : {"/customers?", "/repositories?"}) {
      SCOPED_TRACE(std::string(list) + b.query);
      ExpectError(Call(admin, "GET", kAdmin + list + b.query), 400, b.key);
    }
  }
}

// Follows grants from the administrator's request to what the customer sees, then revokes them,
// including grants that the API itself would not have recorded, and ends with the malformed paths.
TEST_F(AdminEndpointsTest, GrantsAreIdempotentAndReachTheCustomersReports) {
  const Account admin = NewAccount("granter", true);
  const Account customer = NewAccount("grantee");
  // The ids are fixed, so rows from an earlier run are updated in place and the insert does not
  // fail on the duplicate key.
  Exec(
      "INSERT INTO repository (id, owner_name, name) VALUES (7101, 'acme', 'shop'), (7102, 'acme', 'app'),"
      " (7103, 'zeta', 'tool') ON DUPLICATE KEY UPDATE owner_name = VALUES(owner_name), name = VALUES(name)");

  // The second PUT must answer just like the first, with 200 and the same list.
  for (int i = 0; i < 2; ++i) {
    const auto put = Call(admin, "PUT", GrantPath(customer.id, 7102));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(BodyOf(put)["repository_ids"], json::array({7102}));
  }
  // Granted after 7102 on purpose: the administrator's view sorts by id (7101, 7102), the
  // customer's by name (app before shop, so 7102, 7101), and the two orders can be told apart.
  ASSERT_EQ(Call(admin, "PUT", GrantPath(customer.id, 7101)).status, 200);
  auto count =
      Stack().DB().Pool().QueryRow("SELECT COUNT(*) FROM customer_repo_accesses WHERE user_id = ?", {customer.id});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Get<std::int64_t>(0).value_or(0), 2) << "a repeated grant is recorded once";

  // The customer sees both, by id and by name (ordered by owner and name).
  EXPECT_EQ(BodyOf(Call(customer, "GET", kRepo + "/get-repos")), json::array({7102, 7101}));
  EXPECT_EQ(BodyOf(Call(customer, "GET", kRepo + "/get-repositories")),
            json::parse(R"([{"id":7102,"owner":"acme","name":"app"},{"id":7101,"owner":"acme","name":"shop"}])"));
  const std::string login = json{{"email", customer.email}, {"password", kPassword}}.dump();
  // Signs in so that the row has a last sign-in time for the check below. The customer's earlier
  // token goes on being used afterwards, so a new sign-in must not end the first session.
  ASSERT_EQ(Stack().PostJSON("/api/v1/public/auth/login", login).status, 200);
  const json one = BodyOf(Call(admin, "GET", CustomerPath(customer.id)));
  EXPECT_EQ(one["email"], customer.email);
  EXPECT_EQ(one["repository_ids"], json::array({7101, 7102}));
  EXPECT_TRUE(one.contains("last_login_at"));

  // A grant recorded twice by hand goes with one revoke; a second revoke is no error.
  Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, 7102)", {customer.id});
  // The first pass removes both rows of 7102. The second finds none, but the repository exists, so
  // it is still answered with 200 and the unchanged list.
  for (int i = 0; i < 2; ++i) {
    const auto del = Call(admin, "DELETE", GrantPath(customer.id, 7102));
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(BodyOf(del)["repository_ids"], json::array({7101}));
  }
  EXPECT_EQ(BodyOf(Call(customer, "GET", kRepo + "/get-repositories")),
            json::parse(R"([{"id":7101,"owner":"acme","name":"shop"}])"));

  // A grant of a repository the tracker no longer has: not listed by name, but revocable once.
  Exec("INSERT INTO customer_repo_accesses (user_id, repo_id) VALUES (?, 7199)", {customer.id});
  EXPECT_EQ(BodyOf(Call(customer, "GET", kRepo + "/get-repositories")).size(), 1u);
  // A revoke looks for the grant as well as the repository: with either of them present it
  // succeeds. After this call neither is left, which is why the same request is then a 404.
  EXPECT_EQ(Call(admin, "DELETE", GrantPath(customer.id, 7199)).status, 200);
  ExpectError(Call(admin, "DELETE", GrantPath(customer.id, 7199)), 404, "error.err_repository_not_found");
  // Unlike a revoke, a grant needs the repository itself to exist.
  ExpectError(Call(admin, "PUT", GrantPath(customer.id, 7199)), 404, "error.err_repository_not_found");
  // Repository 7101 exists, so the unknown customer is the one thing that can cause this 404 and
  // the two that follow.
  ExpectError(Call(admin, "PUT", GrantPath(999999999, 7101)), 404, "error.err_customer_not_found");
  ExpectError(Call(admin, "DELETE", GrantPath(999999999, 7101)), 404, "error.err_customer_not_found");
  ExpectError(Call(admin, "GET", CustomerPath(999999999)), 404, "error.err_customer_not_found");

  // The tracker's repositories, searched.
  const json repos = BodyOf(Call(admin, "GET", kAdmin + "/repositories?query=acme/"));
  EXPECT_EQ(repos, json::parse(R"({"items":[{"id":7102,"owner":"acme","name":"app"},)"
                               R"({"id":7101,"owner":"acme","name":"shop"}],"items_count":2})"));
  EXPECT_EQ(BodyOf(Call(admin, "GET", kAdmin + "/repositories?query=TOOL"))["items_count"], 1);

  const std::string c = std::to_string(customer.id);
  struct Bad {
    std::string method, route;
    const char* key;
  };
  // The message names the first part of the path that fails, the customer's id before the
  // repository's. "%31" is an encoded "1" and is refused because the id must be written in plain
  // digits; 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const Bad bad[] = {
      {"GET", "/customers/abc", "error.err_bad_customer_id"},
      {"GET", "/customers/0", "error.err_bad_customer_id"},
      {"GET", "/customers/-1", "error.err_bad_customer_id"},
      {"GET", "/customers/+1", "error.err_bad_customer_id"},
      {"GET", "/customers/1.0", "error.err_bad_customer_id"},
      {"GET", "/customers/%31", "error.err_bad_customer_id"},
      {"GET", "/customers/9223372036854775808", "error.err_bad_customer_id"},
      {"GET", "/customers/99999999999999999999999", "error.err_bad_customer_id"},
      {"GET", "/customers/" + c + "/repositories/7101", "error.err_bad_customer_id"},
      {"PATCH", "/customers/x", "error.err_bad_customer_id"},
      {"PUT", "/customers/x/repositories/7101", "error.err_bad_customer_id"},
      {"PUT", "/customers/" + c, "error.err_bad_repo_id_attribute"},
      {"PUT", "/customers/" + c + "/repositories", "error.err_bad_repo_id_attribute"},
      {"PUT", "/customers/" + c + "/repositories/", "error.err_bad_repo_id_attribute"},
      {"PUT", "/customers/" + c + "/repos/7101", "error.err_bad_repo_id_attribute"},
      {"PUT", "/customers/" + c + "/repositories/7101/x", "error.err_bad_repo_id_attribute"},
      {"DELETE", "/customers/" + c + "/repositories/-7101", "error.err_bad_repo_id_attribute"},
      {"DELETE", "/customers/" + c + "/repositories/0", "error.err_bad_repo_id_attribute"},
      {"PATCH", "/customers", "error.err_bad_customer_id"},
      {"PUT", "/customers/", "error.err_bad_customer_id"},
      {"DELETE", "/customers//repositories/7101", "error.err_bad_customer_id"},
      {"PATCH", "/customers/" + c + "/x", "error.err_bad_customer_id"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.method + " " + b.route);
    // PATCH gets a valid body so that the path is the one thing wrong with the request.
    ExpectError(Call(admin, b.method, kAdmin + b.route, b.method == "PATCH" ? R"({"role":"user"})" : ""), 400, b.key);
  }
  // A trailing slash is the same route.
  EXPECT_EQ(Call(admin, "GET", CustomerPath(customer.id) + "/").status, 200);
}

// Takes one customer through refused changes, deactivation, reactivation with promotion, and
// demotion, checking after each stage what its tokens can still do.
TEST_F(AdminEndpointsTest, ActivationAndRoleChanges) {
  const Account admin = NewAccount("changer", true);
  const Account customer = NewAccount("changed");
  const std::string refresh = customer.jar.Get("refresh_token");
  // With an empty token the refused refresh further down would prove nothing.
  ASSERT_FALSE(refresh.empty());

  struct Bad {
    std::string body;
    const char* key;
  };
  // A wrong shape (not an object, an empty object, a wrong type, an unknown field) gives
  // err_invalid_body; a role that is a string but not a known one gives err_bad_role. An unknown
  // field spoils the whole request even beside a valid one.
  const Bad bad[] = {
      {"{}", "error.err_invalid_body"},
      {"null", "error.err_invalid_body"},
      {"[]", "error.err_invalid_body"},
      {R"([{"is_active":false}])", "error.err_invalid_body"},
      {"not json", "error.err_invalid_body"},
      {R"({"is_active":"false"})", "error.err_invalid_body"},
      {R"({"is_active":0})", "error.err_invalid_body"},
      {R"({"is_active":null})", "error.err_invalid_body"},
      {R"({"role":1})", "error.err_invalid_body"},
      {R"({"role":"user","email":"x@y.z"})", "error.err_invalid_body"},
      {R"({"is_active":false,"password":"x"})", "error.err_invalid_body"},
      {R"({"role":"root"})", "error.err_bad_role"},
      {R"({"role":"ADMIN"})", "error.err_bad_role"},
      {R"({"role":""})", "error.err_bad_role"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    ExpectError(Call(admin, "PATCH", CustomerPath(customer.id), b.body), 400, b.key);
  }
  // Built by hand because Call would label the body as JSON. The body is a valid change, so the
  // content type alone is the reason for the refusal.
  ExpectError(
      Stack().Request("PATCH", CustomerPath(customer.id),
                      {{"Cookie", "access_token=" + admin.jar.Get("access_token")}, {"Content-Type", "text/plain"}},
                      R"({"is_active":false})"),
      400, "error.err_invalid_body");
  ExpectError(Call(admin, "PATCH", CustomerPath(999999999), R"({"is_active":false})"), 404,
              "error.err_customer_not_found");
  // Several bodies above asked for deactivation. Had one been carried out, this session would have
  // ended and the answer would be 401.
  EXPECT_EQ(Call(customer, "GET", kRepo + "/get-repos").status, 200) << "no refused change took effect";

  // Deactivation ends the customer's sessions: the access token is refused at once as one of an
  // ended session, and the sessions and refresh tokens are gone.
  const auto off = Call(admin, "PATCH", CustomerPath(customer.id), R"({"is_active":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(BodyOf(off)["is_active"], false);
  EXPECT_EQ(Call(customer, "GET", kRepo + "/get-repos").status, 401);
  // A table name cannot be a bound parameter, so it is joined into the text from this fixed list.
  for (const char* table : {"kelvra_sessions", "kelvra_refresh_tokens"}) {
    auto left = Stack().DB().Pool().QueryRow(std::string("SELECT COUNT(*) FROM ") + table + " WHERE customer_id = ?",
                                             {customer.id});
    ASSERT_TRUE(left) << table;
    // The default of -1 makes a missing value fail; with 0 it would pass as "no rows left".
    EXPECT_EQ(left->Get<std::int64_t>(0).value_or(-1), 0) << table;
  }
  EXPECT_EQ(Stack().Request("POST", "/api/v1/public/auth/refresh", {{"Cookie", "refresh_token=" + refresh}}).status,
            401);
  const std::string login = json{{"email", customer.email}, {"password", kPassword}}.dump();
  // The password is correct, so the refusal comes from the inactive account. The exact status is
  // left open here.
  EXPECT_NE(Stack().PostJSON("/api/v1/public/auth/login", login).status, 200);

  // Reactivated and promoted: signs in again and may use the administration API.
  const auto on = Call(admin, "PATCH", CustomerPath(customer.id), R"({"is_active":true,"role":"admin"})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(BodyOf(on)["role"], "admin");
  const auto again = Stack().PostJSON("/api/v1/public/auth/login", login);
  ASSERT_EQ(again.status, 200) << again.body;
  Account promoted = customer;
  // Puts the new sign-in's cookies into the copy. The original keeps the token of the ended
  // session, which stays unusable after reactivation.
  promoted.jar.Update(again);
  EXPECT_EQ(Call(promoted, "GET", kAdmin + "/customers").status, 200);

  // Nobody deactivates or demotes themself; a change that keeps them an active admin is fine.
  for (const char* body : {R"({"is_active":false})", R"({"role":"user"})", R"({"is_active":true,"role":"user"})"}) {
    SCOPED_TRACE(body);
    ExpectError(Call(admin, "PATCH", CustomerPath(admin.id), body), 409, "error.err_cannot_change_own_account");
  }
  EXPECT_EQ(Call(admin, "PATCH", CustomerPath(admin.id), R"({"is_active":true,"role":"admin"})").status, 200);
  // An administrator demoted by another loses the API at the next request.
  ASSERT_EQ(Call(admin, "PATCH", CustomerPath(promoted.id), R"({"role":"user"})").status, 200);
  // Answered with 403 and not 401: a demotion, unlike a deactivation, leaves the session alive and
  // takes away just the role.
  ExpectError(Call(promoted, "GET", kAdmin + "/customers"), 403, "error.err_admin_required");
}

// Each change that took effect is one audit row naming the customer changed, the administrator
// and the administrator's client (the socket's peer: this server trusts no proxy, so a forged
// X-Forwarded-For is not taken). Refused changes and changes to what already is write nothing.
TEST_F(AdminEndpointsTest, ChangesAreWrittenToTheAuditTrail) {
  const Account admin = NewAccount("auditor", true);
  const Account customer = NewAccount("audited");
  Exec(
      "INSERT INTO repository (id, owner_name, name) VALUES (7301, 'acme', 'ledger')"
      " ON DUPLICATE KEY UPDATE name = VALUES(name)");
  const HttpFields client = {{"User-Agent", "BackOffice/2.0 (test)"}, {"X-Forwarded-For", "203.0.113.9"}};
  // Adds the same client headers to each request, so that one fixed ending can be expected in the
  // audit rows.
  const auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return Call(admin, method, target, body, client);
  };

  struct Refused {
    std::string method, target, body;
    int status;
  };
  // The entry with is_active false and role "root" has one valid half. It is listed to show that
  // the valid half is neither applied nor recorded when the other is refused.
  const Refused refused[] = {
      {"PATCH", CustomerPath(admin.id), R"({"role":"user"})", 409},
      {"PATCH", CustomerPath(admin.id), R"({"is_active":false})", 409},
      {"PATCH", CustomerPath(customer.id), R"({"role":"root"})", 400},
      {"PATCH", CustomerPath(customer.id), R"({"is_active":false,"role":"root"})", 400},
      {"PATCH", CustomerPath(customer.id), R"({"is_active":"no"})", 400},
      {"PATCH", CustomerPath(999999999), R"({"is_active":false})", 404},
      {"PUT", GrantPath(customer.id, 7399), "", 404},
      {"PUT", GrantPath(999999999, 7301), "", 404},
      {"DELETE", GrantPath(999999999, 7301), "", 404},
      // Accepted, but nothing changes: the customer is active already, a user already, and was
      // never granted 7301.
      {"PATCH", CustomerPath(customer.id), R"({"is_active":true,"role":"user"})", 200},
      {"PATCH", CustomerPath(admin.id), R"({"is_active":true,"role":"admin"})", 200},
      {"DELETE", GrantPath(customer.id, 7301), "", 200},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.method + " " + r.target + " " + r.body);
    EXPECT_EQ(call(r.method, r.target, r.body).status, r.status);
  }
  EXPECT_EQ(AdminEvents(admin), std::vector<std::string>{});
  EXPECT_EQ(AdminEvents(customer), std::vector<std::string>{});

  ASSERT_EQ(call("PATCH", CustomerPath(customer.id), R"({"is_active":false})").status, 200);
  ASSERT_EQ(call("PATCH", CustomerPath(customer.id), R"({"is_active":false})").status, 200);  // already so
  // This one request writes two rows, the activation before the role change.
  ASSERT_EQ(call("PATCH", CustomerPath(customer.id), R"({"is_active":true,"role":"admin"})").status, 200);
  // The repeats change nothing. In total the requests of this block leave six rows: one
  // deactivation, one activation, two role changes, one grant and one revoke.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(call("PUT", GrantPath(customer.id, 7301)).status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(call("DELETE", GrantPath(customer.id, 7301)).status, 200);
  ASSERT_EQ(call("PATCH", CustomerPath(customer.id), R"({"role":"user"})").status, 200);

  // The order is that of AdminEvents: first the customer changed, then the administrator who
  // acted.
  const std::string by = " " + std::to_string(customer.id) + " " + std::to_string(admin.id) + " ";
  const std::string from = " 127.0.0.1 BackOffice/2.0 (test)";
  const std::vector<std::string> expected = {
      "customer_deactivated" + by + "active=0" + from,    "customer_activated" + by + "active=1" + from,
      "customer_role_changed" + by + "role=admin" + from, "repository_granted" + by + "repo=7301" + from,
      "repository_revoked" + by + "repo=7301" + from,     "customer_role_changed" + by + "role=user" + from,
  };
  EXPECT_EQ(AdminEvents(admin), expected);
  // Each row names both accounts, so the trail seen from the customer's side is the same list.
  EXPECT_EQ(AdminEvents(customer), expected);
  // The customer's own sign-in is recorded as before, with no actor.
  auto own = Stack().DB().Pool().QueryRow(
      "SELECT COUNT(*) FROM kelvra_auth_events WHERE customer_id = ? AND event = 'sign_in_succeeded'"
      " AND actor_id IS NULL",
      {customer.id});
  ASSERT_TRUE(own);
  EXPECT_GE(own->Get<std::int64_t>(0).value_or(0), 1);
}

// Runs two opposite demotions at once. Whichever is made first takes the role from the other's
// author, so the later one must be refused with 403. The outcome is the same whether or not the
// requests overlap, so no timing is needed here.
TEST_F(AdminEndpointsTest, TwoAdministratorsDemotingEachOtherLeaveOne) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // New accounts in each round, so a trail holds the rows of that round alone and can be
    // compared exactly.
    const Account a = NewAccount("duel-a", true);
    const Account b = NewAccount("duel-b", true);
    HttpResponse ra, rb;
    // Each thread writes its own response variable, and both are read after the joins, so no lock
    // is needed.
    std::thread ta([&] { ra = Call(a, "PATCH", CustomerPath(b.id), R"({"role":"user"})"); });
    std::thread tb([&] { rb = Call(b, "PATCH", CustomerPath(a.id), R"({"role":"user"})"); });
    ta.join();
    tb.join();
    // The comparisons add up as 0 or 1. A sum of 2 would mean that both lost the role, and 0 that
    // neither change was made.
    EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " / " << rb.body;
    EXPECT_TRUE(ra.status == 403 || rb.status == 403);
    auto admins = Stack().DB().Pool().QueryRow(
        "SELECT COUNT(*) FROM kelvra_customers WHERE id IN (?, ?) AND role = 'admin'", {a.id, b.id});
    ASSERT_TRUE(admins);
    EXPECT_EQ(admins->Get<std::int64_t>(0).value_or(0), 1);
    // Only the change that was made is in the audit trail.
    const auto winner = ra.status == 200 ? a : b;
    const auto loser = ra.status == 200 ? b : a;
    // AdminEvents also finds rows in which the winner is the customer changed, so a demotion
    // wrongly recorded for the loser would show up here as a second entry. The text ends in a
    // space because no user agent was sent.
    EXPECT_EQ(AdminEvents(winner), (std::vector<std::string>{"customer_role_changed " + std::to_string(loser.id) + " " +
                                                             std::to_string(winner.id) + " role=user 127.0.0.1 "}));
  }
}

// Two administrators deactivating each other at the same moment, round after round with the
// second request a little later each time: one change is made, the other is refused (its actor is
// no longer an active administrator, or its session has just been ended), and an active
// administrator always remains.
TEST_F(AdminEndpointsTest, TwoAdministratorsDeactivatingEachOtherLeaveOneActive) {
  // Also the number of audit rows expected at the end: one deactivation per round over the same
  // two accounts.
  constexpr int kRounds = 20;
  Account a = NewAccount("mutual-a", true);
  Account b = NewAccount("mutual-b", true);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Holds both threads until the other has arrived; without it the first request could be
    // finished before the second thread had even started.
    std::latch start(2);
    HttpResponse ra, rb;
    std::thread ta([&] {
      start.arrive_and_wait();
      ra = Call(a, "PATCH", CustomerPath(b.id), R"({"is_active":false})");
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      // The delay runs through 0, 400, 800, 1200 and 1600 microseconds and then starts again:
      // round 7 gives 7 % 5 = 2, so 800. Twenty rounds try each delay four times, to catch the
      // first request at different stages of its work.
      std::this_thread::sleep_for(std::chrono::microseconds(400 * (round % 5)));
      rb = Call(b, "PATCH", CustomerPath(a.id), R"({"is_active":false})");
    });
    ta.join();
    tb.join();
    // ASSERT and not EXPECT, because the repair at the end of the round assumes that exactly one
    // account was deactivated.
    ASSERT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " / " << rb.body;
    const HttpResponse& refused = ra.status == 200 ? rb : ra;
    EXPECT_TRUE(refused.status == 403 || refused.status == 401) << refused.status << " " << refused.body;
    auto active = Stack().DB().Pool().QueryRow(
        "SELECT COUNT(*) FROM kelvra_customers WHERE id IN (?, ?) AND role = 'admin' AND is_active", {a.id, b.id});
    ASSERT_TRUE(active);
    ASSERT_EQ(active->Get<std::int64_t>(0).value_or(0), 1);

    // The deactivated one is made active again and signs in anew for the next round.
    Account& off = ra.status == 200 ? b : a;
    // Done in the table and not through the API, so the trail gets no further rows from the
    // repair.
    Exec("UPDATE kelvra_customers SET is_active = TRUE WHERE id = ?", {off.id});
    const auto login =
        Stack().PostJSON("/api/v1/public/auth/login", json{{"email", off.email}, {"password", kPassword}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    off.jar.Update(login);
  }
  // Only the changes that were made are in the audit trail.
  auto recorded = Stack().DB().Pool().QueryRow(
      "SELECT COUNT(*) FROM kelvra_auth_events WHERE event = 'customer_deactivated' AND actor_id IN (?, ?)",
      {a.id, b.id});
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->Get<std::int64_t>(0).value_or(0), kRounds);
}

// A change that the database picks as a deadlock's victim (1213, which is also how a Galera cluster
// refuses a conflicting commit) is rolled back whole, so it is made again from its start: the
// administrator sees it succeed, and it is recorded once.
TEST_F(AdminEndpointsTest, AChangeRolledBackByADeadlockIsMadeAgain) {
  const Account admin = NewAccount("victim-admin", true);
  const Account customer = NewAccount("victim-customer");
  auto& pool = Stack().DB().Pool();
  // Gives the test's transaction weight. InnoDB prefers to roll back the transaction that has
  // changed fewer rows, and 200 changed rows here outweigh the few of a single administrator's
  // change.
  Exec("CREATE OR REPLACE TABLE admin_change_ballast (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
  // seq_1_to_200 is a virtual table of MariaDB's SEQUENCE engine and yields the numbers 1 to 200.
  Exec("INSERT INTO admin_change_ballast SELECT seq, 0 FROM seq_1_to_200");
  {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx) << tx.error().Text();
    // This transaction has changed many rows, so InnoDB rolls back the server's lighter one.
    ASSERT_TRUE(tx->Exec("UPDATE admin_change_ballast SET v = v + 1"));
    // Takes the customer's row before the request is sent. The order matters: the test holds this
    // row and later asks for the guard row, while the server holds the guard row and asks for this
    // one.
    ASSERT_TRUE(tx->Query("SELECT id FROM kelvra_customers WHERE id = ? FOR UPDATE", {customer.id}));
    // The request blocks until the deadlock is resolved, so it needs a thread of its own.
    // launch::async is required; a deferred call would not start before get() and the wait below
    // would run out.
    auto patched = std::async(
        std::launch::async, [&] { return Call(admin, "PATCH", CustomerPath(customer.id), R"({"is_active":false})"); });
    // The server's transaction has written the guard row and waits for the customer's row.
    // InnoDB refreshes its transaction table only when nobody read it in the last 0.1 s.
    bool waiting = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !waiting && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Runs on a pooled connection outside tx. It looks for a transaction of this database that
      // is stuck on a lock while executing the customer's SELECT ... FOR UPDATE, which shows that
      // the server has got past the guard row.
      auto row = pool.QueryRow(
          "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN information_schema.processlist p"
          " ON p.ID = t.trx_mysql_thread_id WHERE p.DB = DATABASE() AND t.trx_state = 'LOCK WAIT'"
          " AND t.trx_query LIKE '%kelvra_customers%FOR UPDATE%'");
      // A failed query counts as "not yet waiting", so polling goes on until the 30 seconds are
      // over.
      waiting = row && row->Get<std::int64_t>(0).value_or(0) == 1;
    }
    ASSERT_TRUE(waiting) << "the change should hold the guard row and wait for the customer's row";
    // Closes the cycle.
    ASSERT_TRUE(
        tx->Exec("INSERT INTO kelvra_admin_guard (id, changes) VALUES (1, 1)"
                 " ON DUPLICATE KEY UPDATE changes = changes + 1"));
    // Releases the customer's row and the guard row. Until then the server's second attempt cannot
    // finish, so the commit has to come before get().
    ASSERT_TRUE(tx->Commit());
    const auto reply = patched.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(BodyOf(reply)["is_active"], false);
  }
  Exec("DROP TABLE admin_change_ballast");
  auto inactive = pool.QueryRow("SELECT COUNT(*) FROM kelvra_customers WHERE id = ? AND NOT is_active", {customer.id});
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->Get<std::int64_t>(0).value_or(0), 1);
  // The first attempt's audit row, if it was written, went away with the rollback, so one row is
  // expected although the change was tried more than once.
  EXPECT_EQ(AdminEvents(admin), (std::vector<std::string>{"customer_deactivated " + std::to_string(customer.id) + " " +
                                                          std::to_string(admin.id) + " active=0 127.0.0.1 "}));
}

// The CSV rows as Python's csv module reads them, as a JSON array of arrays.
json ParsedByPython(const std::string& csv) {
  // The process id keeps test processes running side by side from overwriting each other's file.
  const std::string path = ::testing::TempDir() + "/issues-" + std::to_string(getpid()) + ".csv";
  {
    // Binary mode leaves the CRLF line ends as the server sent them. The inner block closes the
    // file, and so flushes it, before Python opens it.
    std::ofstream out(path, std::ios::binary);
    out << csv;
  }
  // newline='' hands the line ends to the csv module untouched, which the name containing a line
  // break needs. strict=True turns malformed quoting into an error instead of a lenient reading.
  const auto result = testsupport::RunCommand({"/usr/bin/python3", "-c",
                                               "import csv, json, sys\n"
                                               "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                               "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                               path});
  std::remove(path.c_str());
  EXPECT_EQ(result.status, 0) << result.output;
  // If Python failed, its output is not JSON and the result is a discarded value, which the caller
  // catches with is_array().
  return json::parse(result.output, nullptr, false);
}

// Stores issues whose names are hard to write as CSV, reads the same quarter as CSV and as paged
// JSON, and compares them row by row and cell by cell.
TEST_F(AdminEndpointsTest, TheCSVHoldsEveryRowOfTheQuarterAsTheJSONDoes) {
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kPython3);
  const Account admin = NewAccount("exporter", true);
  const Account customer = NewAccount("reader");
  // The space, slash and quotes in the names test how the download's file name is built.
  Exec(
      "INSERT INTO repository (id, owner_name, name) VALUES (7201, 'ac me', 'shop/\"x\"')"
      " ON DUPLICATE KEY UPDATE name = VALUES(name)");
  // "name = name" keeps an existing row as it is. This repository is not granted to the customer,
  // and the last refused request below depends on that.
  Exec(
      "INSERT INTO repository (id, owner_name, name) VALUES (7202, 'acme', 'hidden') ON DUPLICATE KEY UPDATE name = "
      "name");
  Exec(
      "INSERT INTO `user` (id, name, full_name) VALUES (7201, 'u1', 'U One'), (7202, 'u2', 'U Two')"
      " ON DUPLICATE KEY UPDATE name = VALUES(name)");
  // Clears what an earlier run left in this id range; otherwise the issues would collide on their
  // ids and the old times would add rows or hours to the report.
  Exec("DELETE FROM tracked_time WHERE issue_id BETWEEN 720100 AND 720199");
  Exec("DELETE FROM issue WHERE id BETWEEN 720100 AND 720199");
  // Covers a comma, quotes, a line break, three leading characters that a spreadsheet takes for a
  // formula, and non-ASCII letters.
  const std::vector<std::string> names = {"plain",    "with, comma", "with \"quotes\"", "two\r\nlines", "=HYPERLINK(1)",
                                          "-3 items", "@sum",        "Zażółć gęślą"};
  // Noon of 15 May 2024 UTC, in Q2 whatever the zone; issues a minute apart.
  const std::int64_t base = 1715774400;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::int64_t id = 720100 + static_cast<std::int64_t>(i);
    Exec("INSERT INTO issue (id, repo_id, name, created_unix) VALUES (?, 7201, ?, ?)",
         {id, names[i], base + static_cast<std::int64_t>(i) * 60});
    // Two users per issue, so the report has two rows for each. The first user's time grows with
    // the issue (900, 1800, up to 7200 for the eighth), so a total placed on the wrong row is
    // noticed; the second user's stays at 1000.
    Exec("INSERT INTO tracked_time (issue_id, user_id, created_unix, time) VALUES (?, 7201, ?, ?), (?, 7202, ?, 1000)",
         {id, base + 3600, 900 * static_cast<std::int64_t>(i + 1), id, base + 7200});
  }
  ASSERT_EQ(Call(admin, "PUT", GrantPath(customer.id, 7201)).status, 200);

  const auto csv = Call(customer, "GET", kRepo + "/get-issues.csv?repoID=7201&year=2024&quarter=2");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  // The space, the slash and both quotes each become an underscore: "ac me" gives ac_me and
  // shop/"x" gives shop__x_, after which _2024_Q2 follows.
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"issues_ac_me-shop__x__2024_Q2.csv\"");
  EXPECT_TRUE(csv.body.starts_with("IssueID,IssueName,CreatedDate,TotalHoursSpent,UserID,UserName\r\n")) << csv.body;
  EXPECT_NE(csv.body.find("\"with \"\"quotes\"\"\""), std::string::npos) << csv.body;

  // The JSON report, a few rows at a time.
  json rows = json::array();
  // Sixteen rows at five a page come as 5, 5, 5 and 1. Page 5 has no "items" key, which ends the
  // loop. An error reply would end it too, but then the size check below fails.
  for (int page = 1;; ++page) {
    const json b =
        BodyOf(Call(customer, "GET",
                    kRepo + "/get-issues?repoID=7201&year=2024&quarter=2&page_number=" + std::to_string(page) +
                        "&elements_per_page=5"));
    if (!b.contains("items")) break;
    for (const json& r : b["items"]) rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), 2 * names.size());

  const json parsed = ParsedByPython(csv.body);
  ASSERT_TRUE(parsed.is_array()) << csv.body;
  // One more than the JSON rows, for the header line.
  ASSERT_EQ(parsed.size(), rows.size() + 1);
  EXPECT_EQ(parsed[0], json::array({"IssueID", "IssueName", "CreatedDate", "TotalHoursSpent", "UserID", "UserName"}));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const json& row = rows[i];
    const json& cells = parsed[i + 1];
    std::string name = row["IssueName"];
    // The CSV puts an apostrophe before a name that a spreadsheet could run as a formula, so "-3
    // items" becomes "'-3 items". The JSON keeps the plain name, hence the adjustment before
    // comparing.
    if (std::string("=+-@").find(name.front()) != std::string::npos) name = "'" + name;
    // CSV cells are strings, so the numbers are compared by their JSON text. This also pins the
    // hours to the same decimal digits in both reports.
    EXPECT_EQ(cells, json::array({row["IssueID"].dump(), name, row["CreatedDate"], row["TotalHoursSpent"].dump(),
                                  row["UserID"].dump(), row["UserName"]}));
    EXPECT_EQ(cells[3].get<std::string>().find(','), std::string::npos);
  }

  // An empty quarter is the header alone; the parameters are checked like get-issues's, and the
  // year and quarter must be real.
  EXPECT_EQ(Call(customer, "GET", kRepo + "/get-issues.csv?repoID=7201&year=2023&quarter=2").body,
            "IssueID,IssueName,CreatedDate,TotalHoursSpent,UserID,UserName\r\n");
  struct Bad {
    std::string query;
    const char* key;
  };
  // Years 0 and 10000 and quarters 0 and 5 lie just outside the accepted ranges. Repository 7202
  // exists but was not granted, and is refused with the message for an invalid repository.
  const Bad bad[] = {
      {"year=2024&quarter=2", "error.err_bad_repo_id_attribute"},
      {"repoID=7201&quarter=2", "error.err_bad_year_attribute"},
      {"repoID=7201&year=0&quarter=2", "error.err_bad_year_attribute"},
      {"repoID=7201&year=10000&quarter=2", "error.err_bad_year_attribute"},
      {"repoID=7201&year=-2024&quarter=2", "error.err_bad_year_attribute"},
      {"repoID=7201&year=2024", "error.err_bad_quarter_attribute"},
      {"repoID=7201&year=2024&quarter=0", "error.err_bad_quarter_attribute"},
      {"repoID=7201&year=2024&quarter=5", "error.err_bad_quarter_attribute"},
      {"repoID=7202&year=2024&quarter=2", "error.err_invalid_repo_id"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    ExpectError(Call(customer, "GET", kRepo + "/get-issues.csv?" + b.query), 400, b.key);
  }
  EXPECT_EQ(Stack().Request("GET", kRepo + "/get-issues.csv?repoID=7201&year=2024&quarter=2").status, 401);
}

// The list's order and filters come from fixed sets; anything else is refused before any statement.
TEST_F(AdminEndpointsTest, CustomersAreSortedAndFiltered) {
  const Account admin = NewAccount("sorter", true);
  const std::string tag = "zs" + std::to_string(getpid());
  // name, role, active, created, last sign-in (empty: never)
  struct Row {
    const char* name;
    const char* role;
    bool active;
    const char* created;
    const char* lastLogin;
  };
  // Inserted as b, a, d, c so that the orders by id, e-mail, creation and last sign-in all differ,
  // and sorting by the wrong column cannot give the expected letters.
  const Row rows[] = {
      {"b", "user", true, "2024-03-01 10:00:00", "2024-06-01 10:00:00"},
      {"a", "admin", true, "2024-01-01 10:00:00", ""},
      {"d", "user", false, "2024-02-01 10:00:00", "2024-07-01 10:00:00"},
      {"c", "user", true, "2024-04-01 10:00:00", "2024-05-01 10:00:00"},
  };
  for (const Row& r : rows) {
    // NULLIF turns the empty string into NULL, which stands for a customer who has not signed in
    // yet.
    Exec(
        "INSERT INTO kelvra_customers (email, first_name, last_name, role, provider, is_active, email_verified,"
        " created_at, updated_at, last_login_at) VALUES (?, 'S', 'T', ?, 'local', ?, TRUE, ?, NOW(3), NULLIF(?, ''))",
        {tag + "-" + r.name + "@x.test", r.role, r.active, r.created, r.lastLogin});
  }
  // Reduces a reply to one letter per customer, so that an order reads as a short word. The
  // parameters are appended to the query and must therefore begin with "&".
  const auto names = [&](const std::string& params) {
    const auto reply = Call(admin, "GET", kAdmin + "/customers?query=" + tag + params);
    EXPECT_EQ(reply.status, 200) << params << ": " << reply.body;
    std::string out;
    for (const auto& item : BodyOf(reply).value("items", json::array())) {
      // Skips the tag and the hyphen: the letter just after them is the row's name.
      out += item["email"].get<std::string>().substr(tag.size() + 1, 1);
    }
    return out;
  };
  // For example, creation runs a (January), d (February), b (March), c (April), giving "adbc". In
  // the last case the users by e-mail are b, c, d, so page 2 at two per page holds d alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "badc"},  // by id, as inserted
      {"&sort=id", "badc"},
      {"&sort=-id", "cdab"},
      {"&sort=email", "abcd"},
      {"&sort=-email", "dcba"},
      {"&sort=created_at", "adbc"},
      {"&sort=-created_at", "cbda"},
      {"&sort=last_login_at", "acbd"},  // never signed in first
      {"&sort=-last_login_at", "dbca"},
      {"&status=active", "bac"},
      {"&status=inactive", "d"},
      {"&role=admin", "a"},
      {"&role=user&status=active&sort=-created_at", "cb"},
      {"&role=user&sort=email&elements_per_page=2&page_number=2", "d"},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(names(params), expected) << params;
  }
  // The count follows the filter too: three of the four tagged customers are active.
  EXPECT_EQ(BodyOf(Call(admin, "GET", kAdmin + "/customers?query=" + tag + "&status=active"))["items_count"], 3);
  // "password" names something that is not in the sortable set, and "--id" and "-" show that a
  // single minus must be followed by a known key. Case counts as well, so "ID" and "Active" are
  // refused.
  for (const std::string bad : {"sort=password", "sort=id%20DESC", "sort=--id", "sort=-", "sort=ID", "status=yes",
                                "status=Active", "role=root", "role=admin%27%20OR%201%3D1"}) {
    SCOPED_TRACE(bad);
    ExpectError(Call(admin, "GET", kAdmin + "/customers?" + bad), 400, "error.err_bad_list_filter");
  }
}

// A customer's audit trail, newest first, a page at a time; an unknown customer is not found.
TEST_F(AdminEndpointsTest, CustomerEventsAreNewestFirstAndPaged) {
  const Account admin = NewAccount("auditor", true);
  const Account customer = NewAccount("audited");
  // Each request changes one thing and so adds one event; the promotion is last and must come out
  // on top of the list.
  for (const char* change : {R"({"is_active":false})", R"({"is_active":true})", R"({"role":"admin"})"}) {
    ASSERT_EQ(Call(admin, "PATCH", CustomerPath(customer.id), change).status, 200);
  }
  // Reads the expected order straight from the table. The id breaks ties between events stored
  // with the same time, and the server has to do the same for the lists to agree.
  auto stored = Stack().DB().Pool().Query(
      "SELECT id FROM kelvra_auth_events WHERE customer_id = ? ORDER BY created_at DESC, id DESC", {customer.id});
  ASSERT_TRUE(stored);
  std::vector<std::uint64_t> newestFirst;
  for (const auto& row : *stored) newestFirst.push_back(row.Get<std::uint64_t>(0).value_or(0));
  ASSERT_GE(newestFirst.size(), 4u);  // the sign-in of the registration and the three changes

  const auto all = Call(admin, "GET", CustomerPath(customer.id) + "/events?elements_per_page=100");
  ASSERT_EQ(all.status, 200) << all.body;
  const json body = BodyOf(all);
  EXPECT_EQ(body["items_count"], newestFirst.size());
  std::vector<std::uint64_t> shown;
  for (const auto& item : body["items"]) shown.push_back(item["id"].get<std::uint64_t>());
  EXPECT_EQ(shown, newestFirst);
  // The newest event, the promotion. It names the administrator as the actor, unlike the sign-in
  // at the other end of the list.
  const json& latest = body["items"][0];
  EXPECT_EQ(latest["event"], "customer_role_changed");
  EXPECT_EQ(latest["actor_id"], admin.id);
  EXPECT_EQ(latest["detail"], "role=admin");
  EXPECT_TRUE(latest["created_at"].is_string());
  EXPECT_TRUE(latest["ip"].is_string());
  EXPECT_TRUE(latest["user_agent"].is_string());
  // The oldest event is the customer's own sign-in. With no actor stored, the field is left out
  // and not sent as null or 0.
  const json& signIn = body["items"].back();
  EXPECT_EQ(signIn["event"], "sign_in_succeeded");
  EXPECT_FALSE(signIn.contains("actor_id"));

  const auto page2 =
      BodyOf(Call(admin, "GET", CustomerPath(customer.id) + "/events?page_number=2&elements_per_page=2"));
  // Page 2 at two per page begins at index 2 of the full list. With the minimum of four events it
  // holds min(2, 4 - 2) = 2 of them.
  ASSERT_EQ(page2["items"].size(), std::min<std::size_t>(2, newestFirst.size() - 2));
  EXPECT_EQ(page2["items"][0]["id"], newestFirst[2]);
  EXPECT_EQ(page2["items_count"], newestFirst.size());

  // A well-formed id without a customer is a 404 and not an empty list; an id that is not a
  // positive number is a 400, as the next two checks show.
  ExpectError(Call(admin, "GET", CustomerPath(999'999'999) + "/events"), 404, "error.err_customer_not_found");
  ExpectError(Call(admin, "GET", kAdmin + "/customers/abc/events"), 400, "error.err_bad_customer_id");
  ExpectError(Call(admin, "GET", kAdmin + "/customers/0/events"), 400, "error.err_bad_customer_id");
  for (const std::string bad : {"page_number=0", "elements_per_page=101", "elements_per_page=x"}) {
    SCOPED_TRACE(bad);
    ExpectError(Call(admin, "GET", CustomerPath(customer.id) + "/events?" + bad), 400, "error.err_bad_paging");
  }
}

}  // namespace
