#pragma once

// The OpenAPI document of the HTTP API, built into the executable from app/api/openapi.json.

#include <string_view>

namespace api {

// The document's bytes exactly as they stand in app/api/openapi.json.
std::string_view OpenAPIDocument();

}  // namespace api
