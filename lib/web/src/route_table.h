#pragma once

#include <web/handler.h>

#include <string>
#include <vector>

namespace web::detail {

// One '/'-separated part of a pattern with parameters: a literal (lower case) or "{name}".
struct Segment {
  std::string text;  // the literal, or the parameter's name
  bool param = false;
};

// One layer of the application's ordered handler list.
struct Layer {
  bool middleware = false;  // matches every method and every path under `match`
  std::string method;       // routes only
  std::string pattern;      // as registered, group prefixes included
  std::string match;        // normalised: lower case, no trailing slash, no '*'
  bool wildcard = false;    // pattern ended in '*'
  bool wildcardSlash = false;  // the '*' followed a '/', so the bare prefix matches too
  // A pattern with parameters is matched segment by segment instead of against `match`; the
  // first segment is the empty one before the leading '/'.
  bool params = false;
  std::vector<Segment> segments;
  std::vector<Handler> handlers;
};

struct RouteTable {
  std::vector<Layer> layers;
};

}  // namespace web::detail

#include <string_view>

namespace web::detail {

// The form in which paths are compared: ASCII lower case, trailing slashes removed ("/" -> "").
std::string NormalisePath(std::string_view path);

// prefix + path as a full pattern: "/api/v1" + "/langs"; "" or "/" adds nothing.
std::string JoinPath(std::string_view prefix, std::string_view path);

// Throws std::invalid_argument for a malformed parameter ("/a{id}", "/{}", "/{id}/{id}").
Layer MakeLayer(bool middleware, std::string_view method, std::string pattern, std::vector<Handler> handlers);

// Whether `layer` applies to a request. `normalised` is NormalisePath(path); on a match of a
// wildcard route `wildcard` receives the part of `path` the '*' matched.
bool LayerMatches(const Layer& layer, std::string_view method, std::string_view normalised, std::string_view path,
                  std::string_view& wildcard);

// The methods of the routes (not middleware) matching the path, "GET, HEAD, POST"; empty if none.
std::string AllowedMethods(const RouteTable& table, std::string_view normalised, std::string_view path);

// The value of parameter `name` of `layer` in `path` (as sent), for a path the layer matched;
// empty when the layer has no such parameter.
std::string_view ParamValue(const Layer& layer, std::string_view path, std::string_view name);

}  // namespace web::detail
