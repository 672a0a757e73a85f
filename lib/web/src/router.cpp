/*
 * Registers handlers by joining the router's prefix to a path and appending a layer to the table.
 * A group shares its parent's table, so their registrations form one list in call order.
 */
#include <web/router.h>
#include <web/static.h>

#include "route_table.h"

namespace web {

Router::Router(std::shared_ptr<detail::RouteTable> table, std::string prefix)
    : table_(std::move(table)), prefix_(std::move(prefix)) {}

void Router::AddMiddleware(std::vector<Handler> handlers) {
  table_->layers.push_back(detail::MakeLayer(true, "USE", detail::JoinPath(prefix_, ""), std::move(handlers)));
}

void Router::AddRoute(std::string_view method, std::string_view path, std::vector<Handler> handlers) {
  // MakeLayer runs before push_back, so a malformed pattern throws with the table unchanged.
  table_->layers.push_back(detail::MakeLayer(false, method, detail::JoinPath(prefix_, path), std::move(handlers)));
}

Router Router::MakeGroup(std::string_view prefix, std::vector<Handler> middlewares) {
  std::string full = detail::JoinPath(prefix_, prefix);
  while (!full.empty() && full.back() == '/') full.pop_back();
  Router group(table_, std::move(full));
  // Added before the group is returned, so it precedes every route registered through the group.
  if (!middlewares.empty()) group.AddMiddleware(std::move(middlewares));
  return group;
}

Router& Router::Static(std::string_view path, std::string root, const StaticOptions& options) {
  std::string pattern(path);
  if (!options.exact) pattern = detail::JoinPath(path, "/*");
  AddRoute("GET", pattern, {StaticHandler(std::move(root), options)});
  return *this;
}

Router& Router::Static(std::string_view path, std::string root) { return Static(path, std::move(root), {}); }

}  // namespace web
