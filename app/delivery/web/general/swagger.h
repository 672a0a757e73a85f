#pragma once

#include <string>
#include <string_view>

namespace web {
class Router;
}

namespace delivery::web::general {

// GET /openapi.json (the built-in document), /swagger (302 to /swagger/index.html),
// /swagger/index.html (the Swagger UI page) and the exact path /swagger/assets (index.html of
// app/api/swagger/assets; passes on when it is absent), and Swagger UI's files below /swagger/ui
// (ASSETS/swagger, revalidated, gzip copies when accepted).
void InitSwagger(::web::Router& app, const std::string& assetsDir = "assets");

// The Swagger UI page: loads Swagger UI from /swagger/ui and renders /openapi.json.
std::string_view SwaggerPage();

}  // namespace delivery::web::general
