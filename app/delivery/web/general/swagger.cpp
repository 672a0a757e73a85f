#include "delivery/web/general/swagger.h"

#include "api/openapi.h"
#include "delivery/web/general/page_headers.h"

#include <web/ctx.h>
#include <web/router.h>
#include <web/static.h>

#include <string>

namespace delivery::web::general {
namespace {

// Swagger UI's files come from the server itself (ASSETS/swagger), so the page works without
// internet access; its start is a file too, as the page runs no inline script.
constexpr std::string_view kSwaggerPage = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>API Documentation</title>
  <link rel="stylesheet" href="/swagger/ui/swagger-ui.css">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="/swagger/ui/swagger-ui-bundle.js"></script>
  <script src="/swagger/ui/swagger-ui-standalone-preset.js"></script>
  <script src="/swagger/ui/init.js"></script>
</body>
</html>
)html";

// Awaitable, so that the whole chain stays on the io thread.
async::Task<::web::MaybeError> ServeOpenApi(::web::Ctx& c) {
  // Each reply gets a string of its own, copied from the built-in document.
  co_return c.Send(std::string(api::OpenAPIDocument()), "application/json");
}

async::Task<::web::MaybeError> RedirectToPage(::web::Ctx& c) { co_return c.Redirect("/swagger/index.html"); }

async::Task<::web::MaybeError> ServePage(::web::Ctx& c) {
  SetPageHeaders(c, SwaggerPageHeaders());
  co_return c.Send(std::string(kSwaggerPage), "text/html");
}

}  // namespace

std::string_view SwaggerPage() { return kSwaggerPage; }

void InitSwagger(::web::Router& app, const std::string& assetsDir) {
  app.Get("/openapi.json", ServeOpenApi);
  app.Get("/swagger", RedirectToPage);
  app.Get("/swagger/index.html", ServePage);
  app.Static("/swagger/assets", "app/api/swagger/assets", ::web::StaticOptions{.exact = true});
  app.Static("/swagger/ui", assetsDir + "/swagger",
             ::web::StaticOptions{.cacheControl = "no-cache", .revalidate = true, .precompressed = true});
}

}  // namespace delivery::web::general
