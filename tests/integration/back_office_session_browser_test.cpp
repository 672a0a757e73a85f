// Staying signed in with the back office in a real browser (headless Chromium), on a server whose
// access tokens last two seconds: reloads and new tabs renew through the refresh cookie; signing
// out, an ended session and a deactivated account land on sign-in. The screenshots of every step
// are kept when it fails.

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/browser_check.h"
#include "support/command.h"
#include "support/paths.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

TEST(BackOfficeSessionInBrowser, RenewsWhileTheRefreshTokenLivesAndEndsOnSignIn) {
  KELVRA_REQUIRE_BROWSER();
  const auto chromium = testsupport::FindChromium();
  std::string skip;
  std::string failure;
  auto stack = testsupport::AuthStack::Start(&skip, &failure);
  if (!stack) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  const std::string password = "Sturdy-Pass-42";
  const std::string customer = testsupport::UniqueEmail("session-customer");
  const std::string admin = testsupport::UniqueEmail("session-admin");
  ASSERT_TRUE(stack->VerifiedCustomer(customer, password).Contains("access_token"));
  ASSERT_TRUE(stack->VerifiedCustomer(admin, password).Contains("access_token"));
  ASSERT_TRUE(stack->DB().Pool().Exec("UPDATE kelvra_customers SET role = 'admin' WHERE email = ?", {admin}));

  const int port = testsupport::FreePort();
  auto server =
      stack->StartServer(port, "development", &failure,
                         {{"AUTH_JWT_EXPIRATION", "2"}, {"ASSETS_DIR", testsupport::SourceDir() + "/assets"}});
  ASSERT_TRUE(server) << failure;

  const nlohmann::json args = {{"customer", {{"email", customer}, {"password", password}}},
                               {"admin", {{"email", admin}, {"password", password}}}};
  const std::string shots = ::testing::TempDir() + "/back-office-session-" + std::to_string(::getpid());
  std::filesystem::create_directories(shots);
  const auto result =
      testsupport::RunCommand({"node", "tests/tools/back_office_session_check.mjs",
                               "http://127.0.0.1:" + std::to_string(port), *chromium, shots, args.dump()},
                              testsupport::SourceDir());
  EXPECT_EQ(result.status, 0) << result.output << "\nscreenshots kept in " << shots;
  EXPECT_NE(result.output.find("\"ok\": true"), std::string::npos) << result.output;
  if (!HasFailure()) std::filesystem::remove_all(shots);
}

}  // namespace
