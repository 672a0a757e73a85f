// The Swagger page of the real server in headless Chromium: it must fetch /openapi.json from the
// server and render every operation of the document, with Swagger UI's files served by the server
// (those of the pinned npm package) and every request off the server refused. The server starts in
// an empty directory and finds its files through ASSETS_DIR.

#include "support/command.h"
#include "support/paths.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

TEST(SwaggerPage, RendersEveryOperationOfTheDocument) {
  if (!testsupport::FindOnPath("node")) GTEST_SKIP() << "node is not installed (scripts/deps installs it)";
  const auto chromium = testsupport::FindChromium();
  if (!chromium) GTEST_SKIP() << "Chromium is not installed (scripts/deps installs the package chromium)";
  if (auto missing = testsupport::NodeToolsMissing()) FAIL() << *missing;

  const int port = testsupport::FreePort();
  testsupport::ServerProcess::Options options;
  options.env = {{"SERVER_HOST", "127.0.0.1"},
                 {"SERVER_PORT", std::to_string(port)},
                 // These pages need no database; nothing listens there.
                 {"DB_HOST", "127.0.0.1"},
                 {"DB_PORT", "1"},
                 {"ASSETS_DIR", testsupport::SourceDir() + "/assets"}};
  testsupport::ServerProcess server(options);
  ASSERT_TRUE(server.WaitForPort(port, std::chrono::seconds(60))) << server.Stderr();
  EXPECT_NE((server.Stdout() + server.Stderr()).find("Serving files from " + testsupport::SourceDir() + "/assets"),
            std::string::npos)
      << server.Stdout() << server.Stderr();

  const auto result = testsupport::RunCommand(
      {"node", "tests/tools/swagger_page_check.mjs", "http://127.0.0.1:" + std::to_string(port), *chromium},
      testsupport::SourceDir());
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("\"ok\": true"), std::string::npos) << result.output;
}

}  // namespace
