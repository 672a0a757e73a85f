// Two-factor sign-in in the back office, in a real browser (headless Chromium driven by
// playwright-core) against the real server and database: enrolment on the Account page and the
// code page of the second step. oathtool makes the codes; zbarimg reads the QR code the browser
// drew and must find the otpauth URI. The screenshots of every step are kept when it fails.

#include "support/auth_server.h"
#include "support/browser_check.h"
#include "support/command.h"
#include "support/judges.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

constexpr const char* kPassword = "Sturdy-Pass-42";

TEST(TotpInBrowser, CustomerEnrolsAndSignsInWithTheSecondStep) {
  KELVRA_REQUIRE_BROWSER();
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kOathtool, testsupport::Judge::kZbarimg);
  const auto chromium = testsupport::FindChromium();
  std::string skip;
  std::string failure;
  auto stack = testsupport::AuthStack::Start(&skip, &failure);
  if (!stack) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  const int port = testsupport::FreePort();
  auto server =
      stack->StartServer(port, "development", &failure, {{"AUTH_TOTP_KEY", "browser-totp-key-0123456789-abcdef"}});
  ASSERT_TRUE(server) << failure;
  std::filesystem::create_directory_symlink(testsupport::SourceDir() + "/assets", server->Workdir() + "/assets");

  const std::string customer = testsupport::UniqueEmail("browser-totp");
  ASSERT_TRUE(stack->VerifiedCustomer(customer, kPassword).Contains("access_token"));
  const nlohmann::json args = {{"customer", customer}, {"password", kPassword}};
  const std::string shots = ::testing::TempDir() + "/totp-browser-" + std::to_string(::getpid());
  std::filesystem::create_directories(shots);
  const auto run = testsupport::RunCommand(
      {"node", "tests/tools/totp_check.mjs", "http://127.0.0.1:" + std::to_string(port), *chromium, shots, args.dump()},
      testsupport::SourceDir());
  ASSERT_EQ(run.status, 0) << run.output << "\nscreenshots kept in " << shots;
}

}  // namespace
