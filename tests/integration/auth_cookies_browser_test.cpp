// The authentication cookies in a real browser (headless Chromium): after a log-in from a page of
// the server's origin, page scripts can read is_authenticated but neither token, while the browser
// still sends the tokens itself; a cross-site form posted to the log-in leaves no session.

#include "support/auth_server.h"
#include "support/command.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(AuthCookiesInBrowser, PageScriptsSeeOnlyIsAuthenticated) {
  if (!testsupport::FindOnPath("node")) GTEST_SKIP() << "node is not installed (scripts/deps installs it)";
  const auto chromium = testsupport::FindChromium();
  if (!chromium) GTEST_SKIP() << "Chromium is not installed (scripts/deps installs the package chromium)";
  if (auto missing = testsupport::NodeToolsMissing()) FAIL() << *missing;

  std::string skip;
  std::string failure;
  auto stack = testsupport::AuthStack::Start(&skip, &failure);
  if (!stack) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  const std::string email = testsupport::UniqueEmail("browser");
  const std::string password = "Sturdy-Pass-42";
  ASSERT_TRUE(stack->VerifiedCustomer(email, password).Contains("access_token"));

  const auto result =
      testsupport::RunCommand({"node", "tests/tools/auth_cookie_check.mjs",
                               "http://127.0.0.1:" + std::to_string(stack->Port()), *chromium, email, password},
                              testsupport::SourceDir());
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("\"ok\": true"), std::string::npos) << result.output;
}

}  // namespace
