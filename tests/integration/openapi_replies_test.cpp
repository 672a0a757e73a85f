// Replies of the real server that the other tests seldom provoke: the web layer's refusals (405
// with Allow, 413, 431) on documented paths, the language routes and the reports' refusals. Each
// status is checked here; the check after the suite (tests/tools/check_replies.mjs) judges every
// one of these replies against the OpenAPI document as well.

#include "support/auth_server.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::HttpFields;
using testsupport::HttpResponse;

constexpr const char* kPassword = "Sturdy-Pass-42";

class OpenAPIRepliesTest : public testsupport::AuthStackSuite {};

// A method the path lacks. The guarded groups answer such a request with their guard (401); the
// other paths answer 405 with the methods they have.
TEST_F(OpenAPIRepliesTest, MethodsAPathLacksAre405WithAllow) {
  const struct {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"POST", "/api/v1/langs", "GET, HEAD"},   {"DELETE", "/api/v1/translations", "GET, HEAD"},
      {"PUT", "/api/v1/settings", "GET, HEAD"}, {"POST", "/health", "GET, HEAD"},
      {"PATCH", "/readyz", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const HttpResponse r = Stack().Request(c.method, c.path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("Allow"), c.allow);
  }
}

TEST_F(OpenAPIRepliesTest, OversizedBodiesAre413AndOversizedHeadsAre431) {
  const std::string big(4 * 1024 * 1024 + 1, 'x');
  for (const char* path : {"/api/v1/public/auth/login", "/api/v1/public/auth/register",
                           "/api/v1/public/auth/forgot-password", "/api/v1/public/auth/refresh"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Stack().Request("POST", path, {{"Content-Type", "application/json"}}, big).status, 413);
  }
  for (const char* path : {"/api/v1/langs", "/api/v1/public/auth/me", "/health"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Stack().Request("GET", path, {{"X-Big", std::string(64 * 1024, 'h')}}).status, 431);
  }
}

TEST_F(OpenAPIRepliesTest, LanguageRoutesAndReportRefusals) {
  EXPECT_EQ(Stack().Request("GET", "/api/v1/langs").status, 200);
  EXPECT_EQ(Stack().Request("GET", "/api/v1/translations?lang_id=2&scope=Backend&components=error").status, 200);
  EXPECT_EQ(Stack().Request("GET", "/api/v1/translations?lang_id=2&scope=NoSuchScope").status, 400);

  const testsupport::CookieJar jar = Stack().VerifiedCustomer("replies@kelvra.test", kPassword);
  const HttpFields cookie = {{"Cookie", jar.Header()}};
  const std::string repo = "/api/v1/restricted/repo";
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {repo + "/get-years?repoID=x", 400},
      {repo + "/get-years?repoID=1", 400},  // no grant
      {repo + "/get-quarters?repoID=1&year=-1", 400},
      {repo + "/get-quarters?repoID=1&year=2024", 400},
      {repo + "/get-repos", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Stack().Request("GET", c.target, cookie).status, c.status);
  }
  EXPECT_EQ(Stack().Request("GET", repo + "/get-years?repoID=1").status, 401);
}

}  // namespace
