#pragma once

// The OpenAPI document of the HTTP API, assembled at build time from app/api/head.openapi.json and
// the areas' app/delivery/**/NAME.openapi.json (cmake/openapi.cmake) and built into the executable.

#include <string_view>

namespace api {

// The assembled document's bytes, as the build wrote them.
std::string_view OpenAPIDocument();

}  // namespace api
