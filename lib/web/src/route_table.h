#pragma once

#include <web/handler.h>

#include <string>
#include <vector>

namespace web::detail {

// One layer of the application's ordered handler list.
struct Layer {
  bool middleware = false;  // matches every method and every path under `match`
  std::string method;       // routes only
  std::string pattern;      // as registered, group prefixes included
  std::string match;        // normalised: lower case, no trailing slash, no '*'
  bool wildcard = false;    // pattern ended in '*'
  bool wildcardSlash = false;  // the '*' followed a '/', so the bare prefix matches too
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

Layer MakeLayer(bool middleware, std::string_view method, std::string pattern, std::vector<Handler> handlers);

// Whether `layer` applies to a request. `normalised` is NormalisePath(path); on a match of a
// wildcard route `wildcard` receives the part of `path` the '*' matched.
bool LayerMatches(const Layer& layer, std::string_view method, std::string_view normalised, std::string_view path,
                  std::string_view& wildcard);

// The methods of the routes (not middleware) matching the path, "GET, HEAD, POST"; empty if none.
std::string AllowedMethods(const RouteTable& table, std::string_view normalised, std::string_view path);

}  // namespace web::detail
