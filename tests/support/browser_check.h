#pragma once

// What every browser test shares: its judges (node with playwright-core, and Chromium), the stack
// it visits and the run of its script in tests/tools/.
//
//   KELVRA_REQUIRE_BROWSER();
//   std::unique_ptr<testsupport::AuthStack> stack;
//   KELVRA_AUTH_STACK_OR_SKIP(stack);
//   EXPECT_TRUE(testsupport::BrowserCheckPasses("auth_cookie_check.mjs", stack->Port(), {email, password}));

#include "support/auth_server.h"
#include "support/judges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsupport {

// Runs tests/tools/<script> under node from the checkout with the server's address, the Chromium
// executable and `args`; passes when it ends with status 0 and printed "ok": true.
::testing::AssertionResult BrowserCheckPasses(const std::string& script, int port,
                                              const std::vector<std::string>& args = {});

}  // namespace testsupport

// Skips the test (fails it under CI) unless the browser and its driver can run.
#define KELVRA_REQUIRE_BROWSER() \
  KELVRA_REQUIRE_JUDGES(::testsupport::Judge::kPlaywright, ::testsupport::Judge::kChromium)

// In a void function of a test: assigns a started AuthStack to `target` (a
// std::unique_ptr<testsupport::AuthStack>), skips the test when no test database is configured
// and fails it when the stack cannot start.
#define KELVRA_AUTH_STACK_OR_SKIP(target)                                               \
  do {                                                                                  \
    std::string kelvra_skip_reason_;                                                    \
    std::string kelvra_failure_;                                                        \
    (target) = ::testsupport::AuthStack::Start(&kelvra_skip_reason_, &kelvra_failure_); \
    if (!(target)) {                                                                    \
      if (!kelvra_skip_reason_.empty()) GTEST_SKIP() << kelvra_skip_reason_;            \
      FAIL() << kelvra_failure_;                                                        \
    }                                                                                   \
  } while (0)
