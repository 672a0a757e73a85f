// The authentication cookies in a real browser (headless Chromium): after a log-in from a page of
// the server's origin, page scripts can read is_authenticated but neither token, while the browser
// still sends the tokens itself; a cross-site form posted to the log-in leaves no session.

#include "support/auth_server.h"
#include "support/browser_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(AuthCookiesInBrowser, PageScriptsSeeOnlyIsAuthenticated) {
  KELVRA_REQUIRE_BROWSER();
  std::unique_ptr<testsupport::AuthStack> stack;
  KELVRA_AUTH_STACK_OR_SKIP(stack);
  const std::string email = testsupport::UniqueEmail("browser");
  const std::string password = "Sturdy-Pass-42";
  ASSERT_TRUE(stack->VerifiedCustomer(email, password).Contains("access_token"));

  EXPECT_TRUE(testsupport::BrowserCheckPasses("auth_cookie_check.mjs", stack->Port(), {email, password}));
}

}  // namespace
