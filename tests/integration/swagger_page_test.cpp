// The Swagger page of the real server in headless Chromium: it must fetch /openapi.json from the
// server and render every operation of the document, with Swagger UI's files served by the server
// (those of the pinned npm package) and every request off the server refused. The server starts in
// an empty directory and finds its files through ASSETS_DIR.

#include "support/browser_check.h"
#include "support/command.h"
#include "support/paths.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

TEST(SwaggerPage, RendersEveryOperationOfTheDocument) {
  KELVRA_REQUIRE_BROWSER();
  KELVRA_REQUIRE_JUDGES(testsupport::Judge::kSwaggerUI);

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

  EXPECT_TRUE(testsupport::BrowserCheckPasses("swagger_page_check.mjs", port));
}

}  // namespace
