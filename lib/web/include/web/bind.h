#pragma once

// Reading a request body into a JSON object, by its Content-Type:
// - application/json (and any media type ending in "+json"): the parsed JSON object; a JSON null
//   counts as an empty object; any other non-object value is an error;
// - application/x-www-form-urlencoded: every field as a string member (percent-decoded, '+' as a
//   space; when a name repeats, the last value wins);
// - multipart/form-data: every plain field as a string member (file parts are skipped; the last
//   value of a repeated name wins).
// A missing or other Content-Type, or a body that cannot be read under its type, is an error
// value. The caller maps the object to its own record and checks member types itself.

#include <web/ctx.h>

#include <errors/error.h>
#include <nlohmann/json.hpp>

#include <string_view>

namespace web {

errors::Result<nlohmann::json> BindBody(const Ctx& c);

// The same from raw parts, for tests and for callers that hold the body elsewhere.
errors::Result<nlohmann::json> BindBody(std::string_view contentType, std::string_view body);

}  // namespace web
