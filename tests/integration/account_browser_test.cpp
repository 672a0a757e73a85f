// The back office's account screens in a real browser (headless Chromium driven by
// playwright-core) against the real server, database and SMTP stand-in: registration and
// forgot-password from the sign-in page, the profile, signing out another device, the password,
// an address change confirmed through the mailed link, the export, an access token (made, shown
// once, ended) and the deletion. The screenshots of every step are kept when it fails.

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/browser_check.h"
#include "support/command.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace {

constexpr const char* kPassword = "Sturdy-Pass-42";

TEST(AccountInBrowser, CustomerManagesTheAccountFromTheBackOffice) {
  KELVRA_REQUIRE_BROWSER();
  const auto chromium = testsupport::FindChromium();
  std::string skip;
  std::string failure;
  auto stack = testsupport::AuthStack::Start(&skip, &failure);
  if (!stack) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  // The server serves the back office from ./assets of its working directory.
  std::filesystem::create_directory_symlink(testsupport::SourceDir() + "/assets",
                                            stack->Server().Workdir() + "/assets");

  const std::string customer = testsupport::UniqueEmail("browser-account");
  ASSERT_TRUE(stack->VerifiedCustomer(customer, kPassword).Contains("access_token"));
  testsupport::CookieJar otherDevice;
  const auto other =
      stack->PostJSON("/api/v1/public/auth/login", nlohmann::json{{"email", customer}, {"password", kPassword}}.dump(),
                      {{"User-Agent", "Other-Device/1"}});
  ASSERT_EQ(other.status, 200) << other.body;
  otherDevice.Update(other);
  // The session of the registration is not one the page shows as another device.
  ASSERT_EQ(
      stack->Request("POST", "/api/v1/restricted/sessions/revoke-others", {{"Cookie", otherDevice.Header()}}).status,
      200);
  const std::size_t mailsBefore = stack->MailsTo(customer, 0).size();

  nlohmann::json args = {
      {"newcomer", testsupport::UniqueEmail("browser-newcomer")},
      {"customer", customer},
      {"password", kPassword},
      {"newPassword", "Fresh-Pass-2025"},
      {"newEmail", testsupport::UniqueEmail("browser-moved")},
      {"timeZone", "America/Argentina/Buenos_Aires"},
  };
  const std::string shots = ::testing::TempDir() + "/account-browser-" + std::to_string(::getpid());
  std::filesystem::create_directories(shots);
  const auto run = [&](const std::string& phase) {
    return testsupport::RunCommand({"node", "tests/tools/account_check.mjs", phase,
                                    "http://127.0.0.1:" + std::to_string(stack->Port()), *chromium, shots, args.dump()},
                                   testsupport::SourceDir());
  };
  const auto forms = run("forms");
  ASSERT_EQ(forms.status, 0) << forms.output << "\nscreenshots kept in " << shots;

  // What the forms sent: the verification, the reset link, the password notice, the new address's link.
  EXPECT_EQ(stack->MailsTo(args["newcomer"], 1).size(), 1u);
  EXPECT_EQ(stack->MailsTo(customer, mailsBefore + 3).size(), mailsBefore + 3);
  EXPECT_EQ(stack->Request("GET", "/api/v1/restricted/account", {{"Cookie", otherDevice.Header()}}).status, 401)
      << "the device signed out in the page";
  const auto linkMails = stack->MailsTo(args["newEmail"], 1);
  ASSERT_EQ(linkMails.size(), 1u);
  const auto token = testsupport::LinkToken(linkMails[0].mail.body, "confirm-email");
  ASSERT_TRUE(token);
  args["confirmURL"] = "/en/confirm-email?token=" + *token;

  const auto confirm = run("confirm");
  EXPECT_EQ(confirm.status, 0) << confirm.output << "\nscreenshots kept in " << shots;
  auto row = stack->DB().Pool().QueryRow("SELECT COUNT(*) FROM kelvra_customers WHERE email IN (?, ?)",
                                         {customer, args["newEmail"].get<std::string>()});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int64_t>(0).value(), 0) << "the account is deleted";
  if (!HasFailure()) std::filesystem::remove_all(shots);
}

}  // namespace
