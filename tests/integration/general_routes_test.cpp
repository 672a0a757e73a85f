// The routes outside the API over real loopback sockets: favicon, OpenAPI document, Swagger page,
// the Swagger assets mount and the back-office files with their index fall-back. Each test runs
// an application with the general installers in their server order inside a fresh working
// directory, because every served directory is relative to the working directory.

#include "api/openapi.h"
#include "delivery/web/api/settings.h"
#include "delivery/web/error_handler.h"
#include "delivery/web/general/bo.h"
#include "delivery/web/general/favicon.h"
#include "delivery/web/general/health.h"
#include "delivery/web/general/swagger.h"
#include "support/held_workers.h"
#include "support/http_client.h"

#include <web/app.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testsupport::Fetch;
using testsupport::HttpFields;
using testsupport::HttpResponse;

// Every back-office file, the index page of the fall-back too, is revalidated on every load.
constexpr std::string_view kCacheControl = "no-cache";
constexpr std::string_view kCanary = "CANARY-outside-the-served-directories";

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Which optional files the working directory starts with. The file cache keeps what it opened
// for 10 seconds, so a variant is chosen before the first request rather than by deleting files.
struct Layout {
  bool publicIndex = true;
  bool favicon = true;
  bool distIndex = true;
  bool swaggerAssetsIndex = true;
};

class GeneralRoutes : public ::testing::Test {
 protected:
  void Start(Layout layout = {}) {
    char pattern[] = "/tmp/kelvra-general-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    const fs::path root = base_ / "work";
    const fs::path pub = root / "assets/public";
    if (layout.publicIndex) WriteFile(pub / "index.html", "PUBLIC-INDEX");
    if (layout.favicon) WriteFile(pub / "img/favicon.ico", "ICON-BYTES");
    WriteFile(pub / "img/logo.txt", "LOGO");  // a directory without index.html
    WriteFile(pub / "app.js", "console.log('PUBLIC-JS');");
    WriteFile(pub / "sub/index.html", "SUB-INDEX");
    WriteFile(pub / "name with space.txt", "SPACED");
    if (layout.distIndex) WriteFile(pub / "dist/index.html", "DIST-INDEX");
    WriteFile(pub / "dist/main.css", "body{}/*DIST-CSS*/");
    if (layout.swaggerAssetsIndex) WriteFile(root / "app/api/swagger/assets/index.html", "SWAGGER-ASSETS");
    // Canaries one, two and three levels above assets/public, and links pointing out of it.
    WriteFile(root / "assets/canary.txt", kCanary);
    WriteFile(root / "canary.txt", kCanary);
    WriteFile(base_ / "canary.txt", kCanary);
    fs::create_directory_symlink(base_, pub / "linkdir");
    fs::create_symlink(base_ / "canary.txt", pub / "link.txt");
    fs::create_symlink(base_ / "canary.txt", pub / "dist/link.txt");
    fs::create_symlink(pub / "app.js", pub / "inside-link.js");  // stays inside: served
    // gzip copies: a current one, one older than its file, and one that links out of the root.
    WriteFile(pub / "dist/main.css.gz", "GZIPPED-CSS");
    WriteFile(pub / "app.js.gz", "STALE-GZIPPED-JS");
    fs::last_write_time(pub / "app.js.gz", fs::last_write_time(pub / "app.js") - std::chrono::hours(1));
    fs::create_symlink(base_ / "canary.txt", pub / "dist/index.html.gz");

    oldCwd_ = fs::current_path();
    fs::current_path(root);

    cfg_.App.Name = "Velmora";
    cfg_.App.Version = "1.0.0";
    app_.emplace(
        ::web::Options{.errorHandler = delivery::web::customErrorHandler, .workerThreads = kWorkers, .ioThreads = 2});
    // The order of the server's setup: health, favicon, API description, API, back office last.
    delivery::web::general::InitHealth(*app_, cfg_);
    delivery::web::general::Favicon(*app_, cfg_);
    delivery::web::general::InitSwagger(*app_);
    auto api = app_->Group("/api/v1");
    delivery::web::api::InitSettings(api, cfg_);
    if (extraRoutes_) extraRoutes_(*app_);
    delivery::web::general::InitBo(*app_);

    auto port = app_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    port_ = *port;
    server_ = std::thread([this] { app_->Serve(); });
  }

  void TearDown() override {
    if (app_) {
      app_->Shutdown(std::chrono::seconds(10));
      if (server_.joinable()) server_.join();
      app_.reset();
    }
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    if (!base_.empty()) fs::remove_all(base_);
  }

  HttpResponse Get(std::string_view target, std::string_view method = "GET", const HttpFields& headers = {}) {
    auto reply = Fetch(port_, method, target, headers);
    EXPECT_TRUE(reply.has_value()) << method << " " << target << ": no reply";
    return reply.value_or(HttpResponse{});
  }

  static constexpr int kWorkers = 4;
  std::function<void(::web::App&)> extraRoutes_;  // installed just before the back office
  fs::path base_;
  fs::path oldCwd_;
  config::Config cfg_;
  std::optional<::web::App> app_;
  std::thread server_;
  std::uint16_t port_ = 0;
};

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;          // exact body expected ("" for HEAD)
  bool cached;               // Cache-Control: no-cache is present
  std::string contentType;   // prefix of the Content-Type expected; empty: not checked
};

TEST_F(GeneralRoutes, ServesFilesThenFallsBackToTheIndexPage) {
  Start();
  const std::vector<Case> cases = {
      // First mount: assets/public.
      {"GET", "/", 200, "PUBLIC-INDEX", true, "text/html"},
      {"GET", "/app.js", 200, "console.log('PUBLIC-JS');", true, "text/javascript"},
      {"GET", "/sub", 200, "SUB-INDEX", true, "text/html"},
      {"GET", "/sub/", 200, "SUB-INDEX", true, "text/html"},
      {"GET", "/name%20with%20space.txt", 200, "SPACED", true, "text/plain"},
      {"GET", "/inside-link.js", 200, "console.log('PUBLIC-JS');", true, "text/javascript"},
      // Second mount: assets/public/dist.
      {"GET", "/main.css", 200, "body{}/*DIST-CSS*/", true, "text/css"},
      // Fall-back: any other path, revalidated like every file.
      {"GET", "/dashboard/settings", 200, "DIST-INDEX", true, "text/html"},
      {"GET", "/reports/api/v1", 200, "DIST-INDEX", true, "text/html"},  // the API is only at the root
      {"GET", "/img", 200, "DIST-INDEX", true, "text/html"},  // no listing of a directory without index
      {"GET", "/img/", 200, "DIST-INDEX", true, "text/html"},
      {"GET", "/v1.2/reports", 200, "DIST-INDEX", true, "text/html"},  // a dot, but not in the last segment
      // HEAD: the same headers, no body.
      {"HEAD", "/app.js", 200, "", true, "text/javascript"},
      {"HEAD", "/dashboard", 200, "", true, "text/html"},
      // The favicon: no Cache-Control.
      {"GET", "/favicon.ico", 200, "ICON-BYTES", false, "image/"},
      {"GET", "/FAVICON.ICO", 200, "ICON-BYTES", false, "image/"},
      // The Swagger assets mount answers its exact path only (case and trailing slash ignored).
      {"GET", "/swagger/assets", 200, "SWAGGER-ASSETS", false, "text/html"},
      {"GET", "/Swagger/Assets/", 200, "SWAGGER-ASSETS", false, "text/html"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    const HttpResponse r = Get(tc.target, tc.method);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    if (tc.cached) {
      EXPECT_EQ(r.Header("Cache-Control"), kCacheControl);
    } else {
      EXPECT_FALSE(r.HasHeader("Cache-Control")) << r.Header("Cache-Control");
    }
    if (!tc.contentType.empty()) {
      EXPECT_TRUE(r.Header("Content-Type").starts_with(tc.contentType)) << r.Header("Content-Type");
    }
    EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  }
}

TEST_F(GeneralRoutes, NeverServesRangesOrCompression) {
  Start();
  const HttpResponse r = Get("/app.js", "GET", {{"Range", "bytes=0-3"}, {"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log('PUBLIC-JS');");
  EXPECT_FALSE(r.HasHeader("Content-Range"));
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
}

TEST_F(GeneralRoutes, OtherMethodsAreNotServedFiles) {
  Start();
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = Get("/app.js", method);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body.find("PUBLIC-JS"), std::string::npos);
  }
}

// Whatever the request path, nothing outside assets/public (or dist) is ever sent: the reply is
// the fall-back page or a refusal by the HTTP layer.
TEST_F(GeneralRoutes, TraversalNeverLeavesTheServedDirectories) {
  Start();
  const std::string absolute = (base_ / "canary.txt").string();
  const std::vector<std::string> payloads = {
      "/../canary.txt",
      "/../../canary.txt",
      "/../../../canary.txt",
      "/sub/../../canary.txt",
      "/..%2fcanary.txt",
      "/..%2f..%2fcanary.txt",
      "/%2e%2e/canary.txt",
      "/%2e%2e%2fcanary.txt",
      "/%2E%2E%2F%2E%2E%2Fcanary.txt",
      "/%2e%2e%2f%2e%2e%2f%2e%2e%2fcanary.txt",
      "/..\\canary.txt",
      "/..\\..\\canary.txt",
      "/..%5ccanary.txt",
      "/..%5c..%5ccanary.txt",
      "/%252e%252e%252fcanary.txt",
      "/%252e%252e%252f%252e%252e%252fcanary.txt",
      "/%c0%ae%c0%ae%c0%afcanary.txt",
      "/%c0%ae%c0%ae/%c0%ae%c0%ae/canary.txt",
      "/..;/canary.txt",
      "/..;/..;/canary.txt",
      "/app.js%00../../canary.txt",
      "/%00/../canary.txt",
      "/..%00/canary.txt",
      "/canary.txt%00",
      "/link.txt",
      "/linkdir/canary.txt",
      "/linkdir/work/canary.txt",
      "/%2f" + absolute.substr(1),
      "//" + absolute.substr(1),
      "/dist/..%2f..%2fcanary.txt",
      "/img/..%2f..%2f..%2fcanary.txt",
  };
  for (const std::string& target : payloads) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      auto reply = Fetch(port_, method, target);
      if (!reply) continue;  // the connection was refused outright: nothing was served
      EXPECT_EQ(reply->body.find(kCanary), std::string::npos);
      EXPECT_NE(reply->Header("Content-Length"), std::to_string(kCanary.size()));
      if (reply->status == 200 && std::string_view(method) == "GET") {
        EXPECT_EQ(reply->body, "DIST-INDEX");
      } else if (reply->status != 200) {
        EXPECT_GE(reply->status, 400);
      }
    }
  }
}

TEST_F(GeneralRoutes, AMissingFileIsANotFoundErrorNotTheIndexPage) {
  Start();
  for (const std::string target : {"/js/nope.js", "/swagger/assets/x.css", "/dist/app.min.css", "/img/none.png"}) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + " " + target);
      const HttpResponse r = Get(target, method);
      EXPECT_EQ(r.status, 404);
      EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json")) << r.Header("Content-Type");
      if (method == "GET") {
        EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "sendfile: file not found"}}));
      }
    }
  }
}

// A client of the API that asks for a path the server lacks gets the router's JSON error, never
// the back office's page.
TEST_F(GeneralRoutes, PathsUnderTheAPINeverFallBackToTheIndex) {
  Start();
  for (const std::string target : {"/api", "/api/", "/api/v1/nope", "/API/V1/restricted/repo/none", "/api/v1/x.js"}) {
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + " " + target);
      const HttpResponse r = Get(target, method);
      EXPECT_EQ(r.status, 404);
      EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json")) << r.Header("Content-Type");
      if (method == "GET") {
        EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "Cannot GET " + target}}));
      }
    }
  }
  // Paths that only begin like the API's are the application's.
  EXPECT_EQ(Get("/apis/overview").body, "DIST-INDEX");
  EXPECT_EQ(Get("/api-docs").body, "DIST-INDEX");
}

TEST_F(GeneralRoutes, MissingFaviconIsANotFoundError) {
  Start({.favicon = false});
  const HttpResponse r = Get("/favicon.ico");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "sendfile: file not found"}}));
}

TEST_F(GeneralRoutes, MissingIndexPageIsANotFoundError) {
  Start({.distIndex = false});
  const HttpResponse r = Get("/dashboard/settings");
  EXPECT_EQ(r.status, 404);
  // No path of the server's machine in the reply.
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "sendfile: file not found"}}));
  EXPECT_FALSE(r.HasHeader("Cache-Control"));
  // Files that exist are still served.
  EXPECT_EQ(Get("/main.css").body, "body{}/*DIST-CSS*/");
}

TEST_F(GeneralRoutes, RootFallsBackToTheDistIndexWhenPublicHasNone) {
  Start({.publicIndex = false});
  const HttpResponse r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "DIST-INDEX");
  EXPECT_EQ(r.Header("Cache-Control"), kCacheControl);
}

TEST_F(GeneralRoutes, SwaggerAssetsWithoutIndexPassOnToTheBackOffice) {
  Start({.swaggerAssetsIndex = false});
  const HttpResponse r = Get("/swagger/assets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "DIST-INDEX");
  EXPECT_EQ(r.Header("Cache-Control"), kCacheControl);
}

TEST_F(GeneralRoutes, OpenAPIDocumentAndSwaggerPage) {
  Start();
  const HttpResponse doc = Get("/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("Content-Type"), "application/json");
  EXPECT_EQ(doc.body, api::OpenAPIDocument());

  const HttpResponse head = Get("/openapi.json", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(api::OpenAPIDocument().size()));
  EXPECT_TRUE(head.body.empty());

  for (const char* target : {"/swagger", "/swagger/", "/SWAGGER"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("Location"), "/swagger/index.html");
  }
  for (const char* target : {"/swagger/index.html", "/SWAGGER/INDEX.HTML"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    EXPECT_EQ(r.body, delivery::web::general::SwaggerPage());
    EXPECT_NE(r.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

// An unchanged file costs a 304 without a body; any other validator gets the file.
TEST_F(GeneralRoutes, RevalidatedFilesAnswerAMatchingETagWith304) {
  Start();
  for (const std::string target : {"/main.css", "/app.js", "/", "/dashboard/settings"}) {
    SCOPED_TRACE(target);
    const HttpResponse first = Get(target);
    ASSERT_EQ(first.status, 200);
    const std::string etag = first.Header("ETag");
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    const std::vector<std::pair<std::string, int>> cases = {
        {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
        {"*", 304},  {"\"other\"", 200}, {etag.substr(1, etag.size() - 2), 200},  // unquoted: not an entity tag
        {"", 200},
    };
    for (const auto& [ifNoneMatch, status] : cases) {
      for (const std::string method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method + " If-None-Match: " + ifNoneMatch);
        const HttpResponse r = Get(target, method, {{"If-None-Match", ifNoneMatch}});
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.Header("ETag"), etag);
        EXPECT_EQ(r.Header("Cache-Control"), kCacheControl);
        EXPECT_EQ(r.body, status == 304 || method == "HEAD" ? "" : first.body);
      }
    }
  }
}

// The gzip copy goes to a browser that accepts gzip; a copy older than its file, or one that links
// out of the root, is never sent.
TEST_F(GeneralRoutes, GzipCopiesFollowAcceptEncoding) {
  Start();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.001", true},
      {"*", true},
      {"identity", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"*;q=0.5, gzip;q=0", false},
      {"gzip;q=2", false},  // not a quality
      {"gzipx", false},
      {"", false},
  };
  for (const auto& [accept, packed] : cases) {
    SCOPED_TRACE("Accept-Encoding: " + accept);
    const HttpResponse r = Get("/main.css", "GET", {{"Accept-Encoding", accept}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, packed ? "GZIPPED-CSS" : "body{}/*DIST-CSS*/");
    EXPECT_EQ(r.Header("Content-Encoding"), packed ? "gzip" : "");
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    EXPECT_TRUE(r.Header("Content-Type").starts_with("text/css")) << r.Header("Content-Type");
  }
  // The two forms are different entities.
  EXPECT_NE(Get("/main.css", "GET", {{"Accept-Encoding", "gzip"}}).Header("ETag"), Get("/main.css").Header("ETag"));
  const HttpResponse stale = Get("/app.js", "GET", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(stale.body, "console.log('PUBLIC-JS');");
  EXPECT_FALSE(stale.HasHeader("Content-Encoding"));
  const HttpResponse outside = Get("/dashboard", "GET", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(outside.body, "DIST-INDEX");
  EXPECT_FALSE(outside.HasHeader("Content-Encoding"));
}

// HTML replies carry the pages' security headers; other files do not need them.
TEST_F(GeneralRoutes, PagesCarrySecurityHeaders) {
  Start();
  for (const std::string target : {"/", "/sub/", "/dashboard/settings"}) {
    SCOPED_TRACE(target);
    const HttpResponse r = Get(target);
    const std::string policy = r.Header("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  }
  EXPECT_FALSE(Get("/main.css").HasHeader("Content-Security-Policy"));
}

TEST_F(GeneralRoutes, HealthAndSettingsAreNotShadowedByTheBackOffice) {
  Start();
  EXPECT_EQ(nlohmann::json::parse(Get("/health").body),
            (nlohmann::json{{"status", "ok"}, {"app", "Velmora"}, {"version", "1.0.0"}}));
  const HttpResponse settings = Get("/API/V1/Settings/");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(nlohmann::json::parse(settings.body).at("items").at("app").at("name"), "Velmora");
}

// Files, pages and the index fall-back need no worker: with every worker held, they are still
// answered on the io threads.
TEST_F(GeneralRoutes, ServedWithoutAWorker) {
  testsupport::HeldWorkers held;
  extraRoutes_ = [&held](::web::App& app) { app.Get("/hold", held.Handler()); };
  Start();
  ASSERT_TRUE(held.Hold(port_, "/hold", kWorkers));
  const std::pair<const char*, int> cases[] = {
      {"/favicon.ico", 200},        {"/app.js", 200},         {"/main.css", 200},
      {"/some/client/route", 200},  {"/openapi.json", 200},   {"/swagger", 302},
      {"/swagger/index.html", 200}, {"/swagger/assets", 200}, {"/health", 200},
  };
  for (const auto& [target, status] : cases) {
    EXPECT_EQ(Get(target).status, status) << target;
  }
  EXPECT_TRUE(held.Release());
}

}  // namespace
