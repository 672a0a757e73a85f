// Where the real server finds the files it serves when it starts in a directory other than the
// checkout: ASSETS_DIR, else ./assets, else share/kelvra/assets beside an installed binary's folder;
// the start-up log names the folder it serves.

#include "support/http_client.h"
#include "support/paths.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder of served files whose index page says `marker`.
void MakeAssets(const fs::path& dir, const std::string& marker) {
  fs::create_directories(dir / "public/dist");
  std::ofstream(dir / "public/dist/index.html") << marker;
}

struct Case {
  std::string name;
  bool assetsSetting;   // ASSETS_DIR names a folder of its own
  bool workdirAssets;   // ./assets in the working directory
  bool installed;       // the binary runs from BASE/bin, with BASE/share/kelvra/assets
  std::string served;   // which folder's index is expected: "setting", "workdir", "installed" or "" (404)
};

TEST(AssetsDir, FoundWhereverTheServerStarts) {
  const std::vector<Case> cases = {
      {"setting first", true, true, true, "setting"},
      {"working directory before the installed folder", false, true, true, "workdir"},
      {"installed folder", false, false, true, "installed"},
      {"nothing: ./assets as always", false, false, false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    char pattern[] = "/tmp/kelvra-assets-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    const fs::path workdir = base / "work";
    fs::create_directories(workdir);
    if (tc.assetsSetting) MakeAssets(base / "elsewhere", "FROM-SETTING");
    if (tc.workdirAssets) MakeAssets(workdir / "assets", "FROM-WORKDIR");
    std::string binary = testsupport::ServerBinary();
    if (tc.installed) {
      MakeAssets(base / "share/kelvra/assets", "FROM-INSTALLED");
      fs::create_directories(base / "bin");
      // A hard link: the process's own path is then BASE/bin/kelvra (a symbolic link would resolve).
      std::error_code ec;
      fs::create_hard_link(binary, base / "bin/kelvra", ec);
      if (ec) {
        fs::remove_all(base);
        GTEST_SKIP() << "cannot hard-link the server binary into a temporary folder: " << ec.message();
      }
      binary = (base / "bin/kelvra").string();
    }

    const int port = testsupport::FreePort();
    testsupport::ServerProcess::Options options;
    options.binary = binary;
    options.workdir = workdir.string();
    options.env = {{"SERVER_HOST", "127.0.0.1"},
                   {"SERVER_PORT", std::to_string(port)},
                   {"DB_HOST", "127.0.0.1"},
                   {"DB_PORT", "1"}};  // these pages need no database
    if (tc.assetsSetting) options.env["ASSETS_DIR"] = (base / "elsewhere").string();
    {
      testsupport::ServerProcess server(options);
      ASSERT_TRUE(server.WaitForPort(port, std::chrono::seconds(60))) << server.Stderr();
      const auto reply = testsupport::Fetch(static_cast<std::uint16_t>(port), "GET", "/");
      ASSERT_TRUE(reply.has_value());
      // The folder and the index page each case expects.
      fs::path folder = workdir / "assets";
      std::string marker;
      if (tc.served == "setting") {
        folder = base / "elsewhere";
        marker = "FROM-SETTING";
      } else if (tc.served == "workdir") {
        marker = "FROM-WORKDIR";
      } else if (tc.served == "installed") {
        folder = base / "share/kelvra/assets";
        marker = "FROM-INSTALLED";
      }
      EXPECT_EQ(reply->status, marker.empty() ? 404 : 200);
      if (!marker.empty()) {
        EXPECT_EQ(reply->body, marker);
      }
      const std::string log = server.Stdout() + server.Stderr();
      EXPECT_NE(log.find("Serving files from " + folder.string() + "\n"), std::string::npos) << log;
    }
    fs::remove_all(base);
  }
}

}  // namespace
