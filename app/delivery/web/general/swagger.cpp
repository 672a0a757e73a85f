/*
 * Serves the API documentation: the OpenAPI document, a page that renders it in the browser, and a
 * redirect to that page. The page is a literal compiled into the program; once loaded, its script
 * requests /openapi.json from the same host, so the two routes work as a pair and the path in the
 * page must match the one registered in InitSwagger.
 */
#include "delivery/web/general/swagger.h"

#include "api/openapi.h"

#include <web/ctx.h>
#include <web/router.h>
#include <web/static.h>

#include <string>

namespace delivery::web::general {
namespace {

// The page takes nothing from our own asset directories, so it works on a bare deployment.
constexpr std::string_view kSwaggerPage = R"html(
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>API Documentation</title>
  <link rel="stylesheet" href="https://unpkg.com/swagger-ui-dist@5.11.0/swagger-ui.css">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="https://unpkg.com/swagger-ui-dist@5.11.0/swagger-ui-bundle.js"></script>
  <script src="https://unpkg.com/swagger-ui-dist@5.11.0/swagger-ui-standalone-preset.js"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: "/openapi.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)html";

// Awaitable, so that the whole chain stays on the io thread.
async::Task<::web::MaybeError> ServeOpenApi(::web::Ctx& c) {
  // Each reply gets a string of its own, copied from the built-in document.
  co_return c.Send(std::string(api::OpenAPIDocument()), "application/json");
}

async::Task<::web::MaybeError> RedirectToPage(::web::Ctx& c) { co_return c.Redirect("/swagger/index.html"); }

async::Task<::web::MaybeError> ServePage(::web::Ctx& c) { co_return c.Send(std::string(kSwaggerPage), "text/html"); }

}  // namespace

std::string_view SwaggerPage() { return kSwaggerPage; }

void InitSwagger(::web::Router& app) {
  app.Get("/openapi.json", ServeOpenApi);
  app.Get("/swagger", RedirectToPage);
  app.Get("/swagger/index.html", ServePage);
  // With exact set, the mount answers /swagger/assets itself and not the paths below it.
  app.Static("/swagger/assets", "app/api/swagger/assets", ::web::StaticOptions{.exact = true});
}

}  // namespace delivery::web::general
