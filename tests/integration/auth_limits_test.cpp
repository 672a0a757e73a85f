// The limits on guessing through real servers sharing one database: the log-in lockout of an
// address and client, the lock of a client over any addresses, the request limits, Retry-After,
// and which client X-Forwarded-For names.

#include "utils/i18n/i18n.h"

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using testsupport::ExtraServer;
using testsupport::HttpFields;
using testsupport::HttpResponse;

constexpr const char* kPassword = "Sturdy-Pass-42";
constexpr const char* kWrong = "Wrong-Pass-000";

std::string Path(const std::string& route) { return "/api/v1/public/auth" + route; }
std::string Text(const std::string& key, std::uint64_t lang = 1) { return utils::i18n::TForLang(lang, key); }
json BodyOf(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

std::string LoginBody(const std::string& email, const std::string& password) {
  return json{{"email", email}, {"password", password}}.dump();
}
HttpFields From(const std::string& client) { return {{"X-Forwarded-For", client}}; }

// The lines of a log that contain `part`.
std::vector<std::string> LinesWith(const std::string& log, std::string_view part) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The reply's Retry-After in seconds, -1 when absent or not a number.
long RetryAfter(const HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (name != "Retry-After" && name != "retry-after") continue;
    long n = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && end == value.data() + value.size() ? n : -1;
  }
  return -1;
}

// Defaults but for what each test says, behind a proxy on loopback unless it says otherwise.
std::map<std::string, std::string> Limits(std::map<std::string, std::string> changes) {
  std::map<std::string, std::string> env = {
      {"AUTH_LOGIN_MAX_FAILURES", "5"},    {"AUTH_CLIENT_MAX_FAILURES", "50"}, {"AUTH_REQUEST_LIMIT", "30"},
      {"AUTH_LOGIN_FAILURE_WINDOW", "5m"}, {"AUTH_LOGIN_LOCKOUT", "15m"},      {"SERVER_TRUSTED_PROXIES", "127.0.0.1"},
  };
  for (auto& [k, v] : changes) env[k] = v;
  return env;
}

class AuthLimitsTest : public testsupport::AuthStackSuite {
 protected:
  static void ExpectRefused(const HttpResponse& r, const std::string& key, long most, std::uint64_t lang = 1) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text(key, lang)}}));
    const long wait = RetryAfter(r);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, most);
  }
};

// Five failures of one address from one client, spread over two servers, lock the pair for 15
// minutes, the right password included; the same address from another client and another address
// from the same client are not locked. A success clears the failures.
TEST_F(AuthLimitsTest, FailedLogInsLockTheAddressAndClientOnEveryServer) {
  ExtraServer a(Stack(), Limits({}));
  ExtraServer b(Stack(), Limits({}));
  ASSERT_TRUE(a) << a.Failure();
  ASSERT_TRUE(b) << b.Failure();
  const std::string email = testsupport::UniqueEmail("lock");
  const std::string neighbour = testsupport::UniqueEmail("neighbour");
  Stack().VerifiedCustomer(email, kPassword);
  Stack().VerifiedCustomer(neighbour, kPassword);
  const std::string attacker = "198.51.100.20";

  // A success clears what came before it.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(a.PostJSON(Path("/login"), LoginBody(email, kWrong), From(attacker)).status, 401);
  EXPECT_EQ(a.PostJSON(Path("/login"), LoginBody(email, kPassword), From(attacker)).status, 200);

  for (int i = 0; i < 5; ++i) {
    const ExtraServer& server = i % 2 == 0 ? a : b;
    EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(" " + email, kWrong), From(attacker)).status, 401) << i;
  }
  for (const ExtraServer* server : {&a, &b}) {
    ExpectRefused(server->PostJSON(Path("/login"), LoginBody(email, kPassword), From(attacker)),
                  "error.err_too_many_login_attempts", 900);
  }
  ExpectRefused(
      a.PostJSON(Path("/login"), LoginBody(email, kPassword), {{"X-Forwarded-For", attacker}, {"Cookie", "lang_id=2"}}),
      "error.err_too_many_login_attempts", 900, 2);
  EXPECT_EQ(a.PostJSON(Path("/login"), LoginBody(email, kPassword), From("198.51.100.21")).status, 200);
  EXPECT_EQ(a.PostJSON(Path("/login"), LoginBody(neighbour, kPassword), From(attacker)).status, 200);
}

// A locked-out log-in is answered before the customer's row is read, so no password is compared:
// with the customers table gone it still gets its 429, where any bcrypt path would fail first.
TEST_F(AuthLimitsTest, LockedOutLogInCostsNoBcrypt) {
  ExtraServer server(Stack(), Limits({{"AUTH_LOGIN_MAX_FAILURES", "2"}}));
  ASSERT_TRUE(server) << server.Failure();
  const std::string email = testsupport::UniqueEmail("nobcrypt");
  const std::string client = "198.51.100.30";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(email, kWrong), From(client)).status, 401);

  auto& pool = Stack().DB().Pool();
  ASSERT_TRUE(pool.Exec("RENAME TABLE kelvra_customers TO kelvra_customers_away"));
  const auto locked = server.PostJSON(Path("/login"), LoginBody(email, kPassword), From(client));
  const auto unlocked = server.PostJSON(Path("/login"), LoginBody(email, kPassword), From("198.51.100.31"));
  ASSERT_TRUE(pool.Exec("RENAME TABLE kelvra_customers_away TO kelvra_customers"));
  ExpectRefused(locked, "error.err_too_many_login_attempts", 900);
  EXPECT_EQ(unlocked.status, 500) << "the same request from a free client does reach the accounts";
  auto events =
      pool.QueryRow("SELECT COUNT(*) FROM kelvra_auth_events WHERE event = 'sign_in_locked' AND ip = ?", {client});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->Get<std::int64_t>(0).value(), 1) << "the lockout is in the audit trail";
}

// Failures over many addresses from one client lock the client for every address; the attempts
// refused meanwhile do not count.
TEST_F(AuthLimitsTest, FailuresOverManyAddressesLockTheClient) {
  ExtraServer server(Stack(), Limits({{"AUTH_CLIENT_MAX_FAILURES", "4"}}));
  ASSERT_TRUE(server) << server.Failure();
  const std::string victim = testsupport::UniqueEmail("sprayed");
  Stack().VerifiedCustomer(victim, kPassword);
  const std::string sprayer = "198.51.100.40";
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(
        server.PostJSON(Path("/login"), LoginBody(testsupport::UniqueEmail("spray"), kWrong), From(sprayer)).status,
        401);
  }
  ExpectRefused(server.PostJSON(Path("/login"), LoginBody(victim, kPassword), From(sprayer)),
                "error.err_too_many_login_attempts", 900);
  EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(victim, kPassword), From("198.51.100.41")).status, 200);
}

// X-Forwarded-For names the client only behind a trusted proxy: there the last untrusted hop
// counts, and a forged hop to its left changes nothing; elsewhere the peer is the client.
TEST_F(AuthLimitsTest, ForwardedForCountsOnlyFromATrustedProxy) {
  ExtraServer trusting(Stack(),
                       Limits({{"AUTH_LOGIN_MAX_FAILURES", "2"}, {"SERVER_TRUSTED_PROXIES", "10.0.0.0/8, 127.0.0.1"}}));
  ExtraServer untrusting(Stack(), Limits({{"AUTH_LOGIN_MAX_FAILURES", "2"}, {"SERVER_TRUSTED_PROXIES", ""}}));
  ASSERT_TRUE(trusting) << trusting.Failure();
  ASSERT_TRUE(untrusting) << untrusting.Failure();
  const std::string email = testsupport::UniqueEmail("forwarded");
  Stack().VerifiedCustomer(email, kPassword);

  for (const char* forged : {"1.1.1.1, 198.51.100.50, 10.0.0.7", "2.2.2.2, 198.51.100.50"}) {
    EXPECT_EQ(trusting.PostJSON(Path("/login"), LoginBody(email, kWrong), From(forged)).status, 401);
  }
  ExpectRefused(trusting.PostJSON(Path("/login"), LoginBody(email, kPassword), From("198.51.100.50")),
                "error.err_too_many_login_attempts", 900);
  const auto other = trusting.PostJSON(Path("/login"), LoginBody(email, kPassword), From("198.51.100.51, 10.0.0.7"));
  ASSERT_EQ(other.status, 200) << other.body;
  // The session remembers the forwarded client.
  testsupport::CookieJar jar;
  jar.Update(other);
  const auto sessions = BodyOf(trusting.Request("GET", "/api/v1/restricted/sessions", {{"Cookie", jar.Header()}}));
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0]["ip"], "198.51.100.51");

  // Untrusted: every header names the same client, the peer.
  const std::string second = testsupport::UniqueEmail("forwarded");
  Stack().VerifiedCustomer(second, kPassword);
  EXPECT_EQ(untrusting.PostJSON(Path("/login"), LoginBody(second, kWrong), From("198.51.100.60")).status, 401);
  EXPECT_EQ(untrusting.PostJSON(Path("/login"), LoginBody(second, kWrong), From("198.51.100.61")).status, 401);
  ExpectRefused(untrusting.PostJSON(Path("/login"), LoginBody(second, kPassword), From("198.51.100.62")),
                "error.err_too_many_login_attempts", 900);
  ExpectRefused(untrusting.PostJSON(Path("/login"), LoginBody(second, kPassword)), "error.err_too_many_login_attempts",
                900);
}

// The lock ends when AUTH_LOGIN_LOCKOUT is over: the right password signs in again, and that
// success clears the failures, so the next wrong one is an ordinary 401. With a window shorter
// than the lockout, as by default (5 minutes and 15), and with a lockout shorter than the window,
// where the failures that locked the pair are still in the window when the lock lifts.
TEST_F(AuthLimitsTest, ALockLiftsWhenTheLockoutIsOver) {
  struct Case {
    const char* window;
    const char* lockout;
    long retryAfter;
  };
  const Case cases[] = {{"1s", "2s", 2}, {"5m", "1s", 1}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("window ") + c.window + ", lockout " + c.lockout);
    ExtraServer server(Stack(), Limits({{"AUTH_LOGIN_MAX_FAILURES", "2"},
                                        {"AUTH_LOGIN_FAILURE_WINDOW", c.window},
                                        {"AUTH_LOGIN_LOCKOUT", c.lockout}}));
    ASSERT_TRUE(server) << server.Failure();
    const std::string email = testsupport::UniqueEmail("lifted");
    Stack().VerifiedCustomer(email, kPassword);
    const std::string client = "198.51.100." + std::to_string(150 + round++);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(email, kWrong), From(client)).status, 401);
    }
    ExpectRefused(server.PostJSON(Path("/login"), LoginBody(email, kPassword), From(client)),
                  "error.err_too_many_login_attempts", c.retryAfter);
    int last = 0;
    EXPECT_TRUE(testsupport::Eventually([&] {
      const auto r = server.PostJSON(Path("/login"), LoginBody(email, kPassword), From(client));
      last = r.status;
      // Until then every attempt is refused as locked, never failed otherwise.
      EXPECT_TRUE(r.status == 200 || r.status == 429) << r.status << " " << r.body;
      return r.status == 200;
    })) << "still "
        << last;
    EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(email, kWrong), From(client)).status, 401);
    EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(email, kPassword), From(client)).status, 200);
  }
}

// Each limit set to 0 or less is off: far more failures or requests than any lock needs are
// answered as if there were no limit.
TEST_F(AuthLimitsTest, ALimitOfZeroOrLessIsNoLimit) {
  struct Case {
    const char* variable;
    const char* value;
  };
  const Case cases[] = {
      {"AUTH_LOGIN_MAX_FAILURES", "0"},   {"AUTH_LOGIN_MAX_FAILURES", "-1"}, {"AUTH_CLIENT_MAX_FAILURES", "0"},
      {"AUTH_CLIENT_MAX_FAILURES", "-3"}, {"AUTH_REQUEST_LIMIT", "0"},       {"AUTH_REQUEST_LIMIT", "-1"},
  };
  constexpr int kTries = 8;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    // The other limits stay far out of reach of these tries.
    auto limits = Limits(
        {{"AUTH_LOGIN_MAX_FAILURES", "1000"}, {"AUTH_CLIENT_MAX_FAILURES", "1000"}, {"AUTH_REQUEST_LIMIT", "1000"}});
    limits[c.variable] = c.value;
    ExtraServer server(Stack(), limits);
    ASSERT_TRUE(server) << server.Failure();
    const std::string client = "198.51.100." + std::to_string(80 + round++);
    const std::string email = testsupport::UniqueEmail("unlimited");
    Stack().VerifiedCustomer(email, kPassword);
    for (int i = 0; i < kTries; ++i) {
      const std::string variable = c.variable;
      HttpResponse r;
      if (variable == "AUTH_LOGIN_MAX_FAILURES") {
        r = server.PostJSON(Path("/login"), LoginBody(email, kWrong), From(client));
        EXPECT_EQ(r.status, 401) << i << " " << r.body;
      } else if (variable == "AUTH_CLIENT_MAX_FAILURES") {
        r = server.PostJSON(Path("/login"), LoginBody(testsupport::UniqueEmail("spray"), kWrong), From(client));
        EXPECT_EQ(r.status, 401) << i << " " << r.body;
      } else {
        r = server.PostJSON(Path("/forgot-password"), json{{"email", email}}.dump(), From(client));
        EXPECT_EQ(r.status, 200) << i << " " << r.body;
      }
    }
    EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(email, kPassword), From(client)).status, 200);
  }
}

// Registration, forgot-password, complete-registration and reset-password: each its own count per
// client, refused beyond the limit until the window ends.
TEST_F(AuthLimitsTest, RequestLimitsPerClientAndAction) {
  ExtraServer server(Stack(), Limits({{"AUTH_REQUEST_LIMIT", "2"}}));
  ASSERT_TRUE(server) << server.Failure();
  const std::string client = "198.51.100.70";
  struct Action {
    std::string route;
    std::string body;
  };
  const std::vector<Action> actions = {
      {"/forgot-password", json{{"email", testsupport::UniqueEmail("limit")}}.dump()},
      {"/register", "{}"},
      {"/complete-registration", json{{"token", std::string(64, 'e')}}.dump()},
      {"/reset-password", json{{"token", std::string(64, 'f')}, {"password", kPassword}}.dump()},
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.route);
    for (int i = 0; i < 2; ++i) {
      const auto r = server.PostJSON(Path(action.route), action.body, From(client));
      EXPECT_NE(r.status, 429) << r.body;
      EXPECT_NE(r.status, 0);
    }
    ExpectRefused(server.PostJSON(Path(action.route), action.body, From(client)), "error.err_too_many_requests", 300);
    EXPECT_NE(server.PostJSON(Path(action.route), action.body, From("198.51.100.71")).status, 429);
  }
  // Log-in has its own limits.
  EXPECT_EQ(server.PostJSON(Path("/login"), LoginBody(testsupport::UniqueEmail("limit"), kWrong), From(client)).status,
            401);
}

// Log-ins sent back to back by many clients at once: of one account, and of several accounts
// from one address, with right and wrong passwords, under limits that lock and under limits that
// never do (as the benchmark sets them). Each reply is the one its password earns, or a refusal
// where the limits may lock, never a failure of the server; and the server logs no failed
// statement on the counters and no error.
TEST_F(AuthLimitsTest, FloodsOfLogInsGetTheRepliesTheirPasswordsEarn) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> limits;
    int accounts;
    bool wrongToo;
    bool mayLock;
  };
  const std::map<std::string, std::string> neverLock = {{"AUTH_LOGIN_MAX_FAILURES", "1000000"},
                                                        {"AUTH_CLIENT_MAX_FAILURES", "1000000"}};
  const std::vector<Case> cases = {
      {"one account, right passwords, limits that never lock", neverLock, 1, false, false},
      {"one account, right and wrong passwords", {}, 1, true, true},
      {"accounts from one address, right and wrong passwords, limits that never lock", neverLock, 4, true, false},
      {"accounts from one address, right and wrong passwords", {}, 4, true, true},
  };
  constexpr int kClients = 16;
  constexpr int kEach = 6;
  // Shared by the cases: each comes from an address of its own, so its counters are its own.
  std::vector<std::string> accounts;
  for (int i = 0; i < 4; ++i) {
    accounts.push_back(testsupport::UniqueEmail("flood"));
    Stack().VerifiedCustomer(accounts.back(), kPassword);
  }
  int caseNumber = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtraServer server(Stack(), Limits(c.limits));
    ASSERT_TRUE(server) << server.Failure();
    const std::vector<std::string> emails(accounts.begin(), accounts.begin() + c.accounts);
    const std::string client = "198.51.100." + std::to_string(90 + caseNumber++);
    const std::size_t startUpLog = server.Process().Stderr().size();

    std::mutex mutex;
    std::map<std::string, int> unearned;  // "wrong password: 500" -> how often
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int j = 0; j < kEach; ++j) {
          const bool wrong = c.wrongToo && (i + j) % 2 == 1;
          const std::string& email = emails[static_cast<std::size_t>(i + j) % emails.size()];
          const auto body = LoginBody(email, wrong ? kWrong : kPassword);
          const int status = server.PostJSON(Path("/login"), body, From(client)).status;
          const bool earned = status == (wrong ? 401 : 200) || (c.mayLock && status == 429);
          const std::lock_guard lock(mutex);
          if (!earned) ++unearned[std::string(wrong ? "wrong" : "right") + " password: " + std::to_string(status)];
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(unearned, (std::map<std::string, int>{}));
    EXPECT_EQ(LinesWith(server.Process().Stdout(), "kelvra_guess_counters"), std::vector<std::string>{});
    EXPECT_EQ(LinesWith(server.Process().Stderr().substr(startUpLog), " ERROR "), std::vector<std::string>{});
  }
}

// A log-in or a counted request that the server fails answers 500, and its log says why, for
// each of them: the database's error, never the password.
TEST_F(AuthLimitsTest, FailuresOfTheServerAreLoggedWithTheirCause) {
  ExtraServer server(Stack(), Limits({}));
  ASSERT_TRUE(server) << server.Failure();
  const std::string email = testsupport::UniqueEmail("failing");
  const std::string client = "198.51.100.99";
  const std::size_t startUpLog = server.Process().Stderr().size();
  auto& pool = Stack().DB().Pool();
  const auto without = [&](const std::string& table, const std::function<HttpResponse()>& request) {
    EXPECT_TRUE(pool.Exec("RENAME TABLE " + table + " TO " + table + "_away"));
    const auto reply = request();
    EXPECT_TRUE(pool.Exec("RENAME TABLE " + table + "_away TO " + table));
    return reply;
  };
  const auto login = [&] { return server.PostJSON(Path("/login"), LoginBody(email, kPassword), From(client)); };
  const auto forgot = [&] {
    return server.PostJSON(Path("/forgot-password"), json{{"email", email}}.dump(), From(client));
  };
  const std::vector<HttpResponse> replies = {without("kelvra_guess_counters", login),
                                             without("kelvra_guess_counters", forgot),
                                             without("kelvra_customers", login)};
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(BodyOf(r), json({{"error", Text("error.err_internal_server_error")}}));
  }
  const auto errors = LinesWith(server.Process().Stderr().substr(startUpLog), " ERROR ");
  ASSERT_EQ(errors.size(), 3u) << server.Process().Stderr();
  EXPECT_NE(errors[0].find("kelvra_guess_counters' doesn't exist"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("kelvra_guess_counters' doesn't exist"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("kelvra_customers' doesn't exist"), std::string::npos) << errors[2];
  EXPECT_EQ(server.Process().Stderr().find(kPassword), std::string::npos);
}

}  // namespace
