// The administrator's screens in a real browser (headless Chromium) against the real server and
// database with the demo data: the customer list's state in the address, confirmations, messages,
// the audit trail, the password reset link and the not-found page. The screenshots of every step
// are kept when it fails.

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/browser_check.h"
#include "support/command.h"
#include "support/paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

TEST(BackOfficeAdminInBrowser, ChangesAskFirstSayTheyWorkedAndShowInTheTrail) {
  KELVRA_REQUIRE_BROWSER();
  const auto chromium = testsupport::FindChromium();
  std::string skip;
  std::string failure;
  auto stack = testsupport::AuthStack::Start(&skip, &failure);
  if (!stack) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  auto demo = stack->DB().ApplySqlFile(testsupport::SourceDir() + "/db/seed/demo.sql");
  ASSERT_TRUE(demo) << demo.error().Text();
  // The server serves the back office from ./assets of its working directory.
  std::filesystem::create_directory_symlink(testsupport::SourceDir() + "/assets",
                                            stack->Server().Workdir() + "/assets");

  const nlohmann::json args = {
      {"admin", {{"email", "admin@kelvra.test"}, {"password", DemoLine("-- demo admin password: ")}}},
      {"customer", "demo@kelvra.test"},
      {"grant", "internal/payroll"},
  };
  const std::string shots = ::testing::TempDir() + "/back-office-admin-" + std::to_string(::getpid());
  std::filesystem::create_directories(shots);
  const auto result =
      testsupport::RunCommand({"node", "tests/tools/back_office_admin_check.mjs",
                               "http://127.0.0.1:" + std::to_string(stack->Port()), *chromium, shots, args.dump()},
                              testsupport::SourceDir());
  EXPECT_EQ(result.status, 0) << result.output << "\nscreenshots kept in " << shots;
  EXPECT_NE(result.output.find("\"ok\": true"), std::string::npos) << result.output;
  // The reset link went out by mail, as forgot-password sends it.
  EXPECT_FALSE(stack->MailsTo("demo@kelvra.test", 1).empty());
  if (!HasFailure()) std::filesystem::remove_all(shots);
}

}  // namespace
