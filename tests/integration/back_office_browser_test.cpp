// The back office in a real browser (headless Chromium driven by playwright-core) against the
// real server and database with the demo data: granting, activation, reports, paging, Polish,
// the CSV download, and the mailed verification and reset links. The screenshots of every step
// are kept when it fails.

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/browser_check.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// The text after `prefix` on the line of demo.sql that starts with it.
std::string DemoLine(const std::string& prefix) {
  std::ifstream in(testsupport::SourceDir() + "/db/seed/demo.sql");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return {};
}

TEST(BackOfficeInBrowser, AdministratorGrantsAndCustomerReadsTheReports) {
  KELVRA_REQUIRE_BROWSER();
  std::unique_ptr<testsupport::AuthStack> stack;
  KELVRA_AUTH_STACK_OR_SKIP(stack);
  auto demo = stack->DB().ApplySqlFile(testsupport::SourceDir() + "/db/seed/demo.sql");
  ASSERT_TRUE(demo) << demo.error().Text();
  // The server serves the back office from ./assets of its working directory.
  std::filesystem::create_directory_symlink(testsupport::SourceDir() + "/assets",
                                            stack->Server().Workdir() + "/assets");

  const std::string newcomer = testsupport::UniqueEmail("browser-newcomer");
  const std::string token = stack->RegisterAndCatchToken(newcomer, "Sturdy-Pass-42");
  ASSERT_FALSE(token.empty());

  const std::string resetter = testsupport::UniqueEmail("browser-reset");
  ASSERT_TRUE(stack->VerifiedCustomer(resetter, "Sturdy-Pass-42").Contains("access_token"));
  const std::size_t sent = stack->MailsTo(resetter, 0).size();
  ASSERT_EQ(stack->PostJSON("/api/v1/public/auth/forgot-password", nlohmann::json{{"email", resetter}}.dump()).status,
            200);
  const auto mails = stack->MailsTo(resetter, sent + 1);
  ASSERT_GT(mails.size(), sent);
  const auto resetToken = testsupport::LinkToken(mails.back().mail.body, "reset-password");
  ASSERT_TRUE(resetToken);

  const nlohmann::json args = {
      {"admin", {{"email", "admin@kelvra.test"}, {"password", DemoLine("-- demo admin password: ")}}},
      {"customer", {{"email", "demo@kelvra.test"}, {"password", DemoLine("-- demo password: ")}}},
      {"grant", "internal/payroll"},
      {"pagedRepo", "kelvra/web-shop"},
      {"pagedYear", 2022},
      {"verifyURL", "/en/verify-email?token=" + token},
      {"verifyEmail", newcomer},
      {"resetURL", "/pl/reset-password?token=" + *resetToken},
      {"resetEmail", resetter},
      {"newPassword", "Fresh-Pass-2025"},
  };
  const std::string shots = ::testing::TempDir() + "/back-office-" + std::to_string(::getpid());
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(testsupport::BrowserCheckPasses("back_office_check.mjs", stack->Port(), {shots, args.dump()}))
      << "screenshots kept in " << shots;
  if (!HasFailure()) std::filesystem::remove_all(shots);
}

}  // namespace
