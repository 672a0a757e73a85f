#pragma once

// Routes, groups and middleware.
//
// The application keeps one ordered list of layers, in registration order. A layer is either a
// middleware (Use, or the middlewares given to Group), which matches every path under its prefix
// and every method, or a route, which matches one method and one path pattern. A request walks the
// list from the start: the first matching layer runs, and each c.Next() continues with the next
// handler of that layer, then with the next matching layer. So middleware registered before a
// route runs before it, and a group's middleware runs for every path under the group prefix that
// reaches it, whether or not a route there matches.
//
// Patterns: a literal path ("/api/v1/langs") or a path ending in '*' ("/*", "/files/*"); "/x/*"
// matches "/x" itself and everything below it. A segment "{name}" is a path parameter
// ("/customers/{id}/repositories/{repoID}"): it takes any one segment of the path, which the
// handler reads with c.Param("name") or c.Param<T>("name") and judges itself; such a pattern may
// end in "/*" too, and a group's prefix may have parameters. Matching ignores ASCII letter case
// and trailing slashes, and compares the path as sent (not percent-decoded). A GET route also
// answers HEAD (same headers, no body).

#include <web/handler.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct StaticOptions;

namespace detail {
struct RouteTable;
}

// One entry of the route table, for listing.
struct RouteInfo {
  std::string method{};  // "GET", "POST", ...; "USE" for a middleware layer
  std::string path{};    // full pattern as registered, group prefixes included ("/api/v1/langs")
  bool middleware = false;
};

class Router {
 public:
  // Middleware for every request under this router's prefix ("/" for the application).
  template <class... H>
  Router& Use(H&&... middlewares) {
    static_assert(sizeof...(H) >= 1, "Use needs at least one middleware");
    AddMiddleware({Handler(std::forward<H>(middlewares))...});
    return *this;
  }

  // A route for `method` on prefix + `path`; the handlers run in turn through c.Next().
  template <class... H>
  Router& Add(std::string_view method, std::string_view path, H&&... handlers) {
    static_assert(sizeof...(H) >= 1, "a route needs at least one handler");
    AddRoute(method, path, {Handler(std::forward<H>(handlers))...});
    return *this;
  }
  template <class... H>
  Router& Get(std::string_view path, H&&... handlers) {
    return Add("GET", path, std::forward<H>(handlers)...);
  }
  template <class... H>
  Router& Post(std::string_view path, H&&... handlers) {
    return Add("POST", path, std::forward<H>(handlers)...);
  }
  template <class... H>
  Router& Put(std::string_view path, H&&... handlers) {
    return Add("PUT", path, std::forward<H>(handlers)...);
  }
  template <class... H>
  Router& Delete(std::string_view path, H&&... handlers) {
    return Add("DELETE", path, std::forward<H>(handlers)...);
  }
  template <class... H>
  Router& Patch(std::string_view path, H&&... handlers) {
    return Add("PATCH", path, std::forward<H>(handlers)...);
  }

  // A group for prefix + `prefix` ("" keeps this router's prefix). The middlewares, if any, are
  // registered now, at this position of the list, for every path under the group's prefix.
  template <class... H>
  Router Group(std::string_view prefix, H&&... middlewares) {
    return MakeGroup(prefix, {Handler(std::forward<H>(middlewares))...});
  }

  // A static mount of directory `root` on GET (and HEAD) prefix + `path`; see web/static.h.
  // Without options.exact the mount serves the files below `root` at the paths below `path`.
  Router& Static(std::string_view path, std::string root, const StaticOptions& options);
  Router& Static(std::string_view path, std::string root);

  // The full prefix of this router ("" for the application).
  const std::string& Prefix() const { return prefix_; }

 protected:
  Router(std::shared_ptr<detail::RouteTable> table, std::string prefix);
  const std::shared_ptr<detail::RouteTable>& Table() const { return table_; }

 private:
  void AddMiddleware(std::vector<Handler> handlers);
  void AddRoute(std::string_view method, std::string_view path, std::vector<Handler> handlers);
  Router MakeGroup(std::string_view prefix, std::vector<Handler> middlewares);

  std::shared_ptr<detail::RouteTable> table_;
  std::string prefix_;
};

}  // namespace web
