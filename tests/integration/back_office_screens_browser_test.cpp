// Every screen of the back office in a real browser (headless Chromium) at a desktop's and a
// phone's size, against the real server and database with the demo data: none scrolls sideways,
// axe-core finds nothing critical or serious, the console stays clean, and the reports and the
// customer list keep their choices in the address. The screenshots of every screen at both sizes
// are kept when it fails.

#include "support/auth_env.h"
#include "support/auth_server.h"
#include "support/browser_check.h"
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

TEST(BackOfficeScreensInBrowser, EveryScreenFitsAPhoneAndPassesAxeAtBothSizes) {
  KELVRA_REQUIRE_BROWSER();
  std::unique_ptr<testsupport::AuthStack> stack;
  KELVRA_AUTH_STACK_OR_SKIP(stack);
  auto demo = stack->DB().ApplySqlFile(testsupport::SourceDir() + "/db/seed/demo.sql");
  ASSERT_TRUE(demo) << demo.error().Text();
  // The server serves the back office from ./assets of its working directory.
  std::filesystem::create_directory_symlink(testsupport::SourceDir() + "/assets",
                                            stack->Server().Workdir() + "/assets");

  const nlohmann::json args = {
      {"admin", {{"email", "admin@kelvra.test"}, {"password", DemoLine("-- demo admin password: ")}}},
      {"customer", {{"email", "demo@kelvra.test"}, {"password", DemoLine("-- demo password: ")}}},
      {"pagedRepo", "kelvra/web-shop"},
      {"pagedYear", 2022},
  };
  const std::string shots = ::testing::TempDir() + "/back-office-screens-" + std::to_string(::getpid());
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(testsupport::BrowserCheckPasses("back_office_screens_check.mjs", stack->Port(), {shots, args.dump()}))
      << "screenshots kept in " << shots;
  if (!HasFailure()) std::filesystem::remove_all(shots);
}

}  // namespace
