#pragma once

// A server with the authentication API for end-to-end tests, with everything it talks to: a
// throw-away database holding the schema and the translation seed, an SMTP stand-in catching its
// mails and a Google stand-in. Plus what a browser would do with the replies: Set-Cookie parsing
// and a cookie jar.
//
//   std::string skip, failure;
//   auto stack = testsupport::AuthStack::Start(&skip, &failure);
//   auto reply = stack->Post("/api/v1/public/auth/login", "application/json", R"({"email":...})");

#include "support/google_stand_in.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/smtp_stand_in.h"
#include "support/test_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The server executable these tests run (the real one).
std::string AuthServerBinary();

// One Set-Cookie header, taken apart.
struct SetCookieHeader {
  std::string raw;
  std::string name;
  std::string value;
  // Attribute names in lower case ("path", "expires", "httponly", ...); flags have an empty value.
  std::map<std::string, std::string> attrs;

  bool Has(const std::string& attr) const { return attrs.contains(attr); }
  std::string Attr(const std::string& attr) const;
  // The Expires attribute as a time, when it parses.
  std::optional<std::chrono::system_clock::time_point> Expires() const;
};

SetCookieHeader ParseSetCookie(std::string_view header);
std::vector<SetCookieHeader> SetCookies(const HttpResponse& reply);
// The last Set-Cookie of `name` in the reply.
std::optional<SetCookieHeader> FindSetCookie(const HttpResponse& reply, std::string_view name);

// The cookies a browser would send next: set by Set-Cookie, dropped when expired or emptied.
class CookieJar {
 public:
  void Update(const HttpResponse& reply);
  void Set(const std::string& name, const std::string& value) { cookies_[name] = value; }
  void Erase(const std::string& name) { cookies_.erase(name); }
  std::string Get(const std::string& name) const;
  bool Contains(const std::string& name) const { return cookies_.contains(name); }
  // "a=1; b=2", or empty.
  std::string Header() const;

 private:
  std::map<std::string, std::string> cookies_;
};

class AuthStack {
 public:
  static constexpr const char* kClientID = "kelvra-test-client.apps.example";
  static constexpr const char* kClientSecret = "GOCSPX-test-client-secret-0123";
  static constexpr const char* kJWTSecret = "endpoint-test-secret-0123456789-0123456789";
  static constexpr const char* kBaseURL = "https://app.kelvra.test";
  static constexpr const char* kAdminEmail = "admin@kelvra.test";
  static constexpr const char* kSMTPPassword = "mail-secret-9876";
  static constexpr int kJWTExpiration = 900;
  static constexpr int kRefreshExpiration = 3600;

  // Empty result: *skipReason (no test database configured) or *failure is set.
  static std::unique_ptr<AuthStack> Start(std::string* skipReason, std::string* failure,
                                          const std::string& environment = "development");
  ~AuthStack();

  // The server's environment for a server on `port` with this application environment.
  std::map<std::string, std::string> ServerEnv(int port, const std::string& environment) const;
  // Another server on the same database and peers, its environment changed by `overrides`; empty
  // when it did not start (*failure set).
  std::unique_ptr<ServerProcess> StartServer(int port, const std::string& environment, std::string* failure,
                                             const std::map<std::string, std::string>& overrides = {}) const;

  int Port() const { return port_; }
  TestDatabase& DB() { return *db_; }
  SmtpStandIn& Smtp() { return *smtp_; }
  GoogleStandIn& Google() { return *google_; }
  ServerProcess& Server() { return *server_; }
  std::string CallbackURL() const;

  // One request on a fresh connection to the main server; a reply with status 0 when none came.
  HttpResponse Request(std::string_view method, std::string_view target, const HttpFields& headers = {},
                       std::string_view body = {}) const;
  HttpResponse PostJSON(std::string_view target, std::string_view json, const HttpFields& headers = {}) const;

  // The finished mail sessions addressed to `address`, once there are at least `n` (fewer after 30 s).
  std::vector<SmtpSession> MailsTo(const std::string& address, std::size_t n);

  // Registers (JSON) and returns the token of the verification link; empty on failure.
  std::string RegisterAndCatchToken(const std::string& email, const std::string& password,
                                    const std::string& lang = "en");
  // Registers and verifies; returns the cookie jar of the sign-in (empty on failure).
  CookieJar VerifiedCustomer(const std::string& email, const std::string& password, const std::string& lang = "en");

  // The Google flow as a browser follows it: /google, Google's consent, the callback. Returns
  // the callback's reply; *jar receives every cookie on the way.
  HttpResponse GoogleSignIn(CookieJar* jar);

 private:
  AuthStack() = default;

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<SmtpStandIn> smtp_;
  std::unique_ptr<GoogleStandIn> google_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

// Another server on a stack's database and peers, with some settings changed, on a port of its own.
class ExtraServer {
 public:
  ExtraServer(const AuthStack& stack, const std::map<std::string, std::string>& overrides);
  explicit operator bool() const { return server_ != nullptr; }
  // Why it did not start.
  const std::string& Failure() const { return failure_; }
  // One request on a fresh connection; a reply with status 0 when none came.
  HttpResponse Request(std::string_view method, std::string_view target, const HttpFields& headers = {},
                       std::string_view body = {}) const;
  HttpResponse PostJSON(std::string_view target, std::string_view json, const HttpFields& headers = {}) const;
  // Its process, for what it logged; only while it runs.
  const ServerProcess& Process() const { return *server_; }

 private:
  int port_;
  std::string failure_;
  std::unique_ptr<ServerProcess> server_;
};

// A test suite sharing one AuthStack: started once for the suite, with the database installed as the
// process-wide handle and the translations loaded (so the tests can translate expected messages).
// Skips when no test database is configured, fails when the stack cannot start.
class AuthStackSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static AuthStack& Stack() { return *stack; }

 private:
  static std::unique_ptr<AuthStack> stack;
  static std::string problem;
  static bool skipped;
};

// A new address that no other test uses: "<prefix>-<pid>-<n>@x.test".
std::string UniqueEmail(const std::string& prefix);

// The target (path and query) of an absolute http address.
std::string TargetOf(const std::string& url);
// The port of an absolute http address on 127.0.0.1, or 0.
int PortOf(const std::string& url);

}  // namespace testsupport
