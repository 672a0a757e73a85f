#pragma once

#include <string_view>

namespace web {
class Router;
}

namespace delivery::web::general {

// GET /openapi.json (the built-in document), /swagger (302 to /swagger/index.html),
// /swagger/index.html (the Swagger UI page) and the exact path /swagger/assets (index.html of
// app/api/swagger/assets; passes on when it is absent).
void InitSwagger(::web::Router& app);

// The Swagger UI page: loads swagger-ui-dist from a public CDN and renders /openapi.json.
std::string_view SwaggerPage();

}  // namespace delivery::web::general
