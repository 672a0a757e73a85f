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
  bool wildcard_slash = false;  // the '*' followed a '/', so the bare prefix matches too
  std::vector<Handler> handlers;
};

struct RouteTable {
  std::vector<Layer> layers;
};

}  // namespace web::detail
