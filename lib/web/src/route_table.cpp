/*
 * Turns registered patterns into layers and tests request paths against them. The costly part is
 * done once, at registration: the pattern is reduced to a lower-case prefix plus flags, so that
 * matching a request is plain string comparison. Callers pass each path both normalised, for
 * comparing, and as received, for cutting out the wildcard text. The search for allowed methods
 * uses the same path test but leaves the request's method out.
 */
#include "route_table.h"

#include "text.h"

#include <algorithm>
#include <array>

namespace web::detail {

std::string NormalisePath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return ToLowerAscii(path);
}

// Only the slashes at the joint are settled: "/api/" and "langs" give "/api/langs", while a
// trailing slash on the path stays. Two empty parts give "/".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out(prefix);
  if (path.empty() || path == "/") return out.empty() ? std::string("/") : out;
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

Layer MakeLayer(bool middleware, std::string_view method, std::string pattern, std::vector<Handler> handlers) {
  Layer layer;
  layer.middleware = middleware;
  layer.method = std::string(method);
  layer.pattern = std::move(pattern);
  // Views the layer's own string, since the parameter has been moved from.
  std::string_view base = layer.pattern;
  if (!middleware && !base.empty() && base.back() == '*') {
    layer.wildcard = true;
    base.remove_suffix(1);
    layer.wildcardSlash = base.empty() || base.back() == '/';
    layer.match = layer.wildcardSlash ? NormalisePath(base) : ToLowerAscii(base);
  } else {
    layer.match = NormalisePath(base);
  }
  layer.handlers = std::move(handlers);
  return layer;
}

namespace {

bool MethodMatches(const Layer& layer, std::string_view method) {
  return layer.method == method || (method == "HEAD" && layer.method == "GET");
}

// The path matches `prefix` itself or lies below it ("/a" covers "/a" and "/a/b", not "/ab").
bool UnderPrefix(std::string_view normalised, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!normalised.starts_with(prefix)) return false;
  // The size test comes first and keeps the index in range.
  return normalised.size() == prefix.size() || normalised[prefix.size()] == '/';
}

bool PathMatches(const Layer& layer, std::string_view normalised, std::string_view path, std::string_view& wildcard) {
  if (layer.middleware) return UnderPrefix(normalised, layer.match);
  if (!layer.wildcard) return normalised == layer.match;
  std::size_t start = 0;
  if (layer.wildcardSlash) {
    if (!UnderPrefix(normalised, layer.match)) return false;
    start = std::min(normalised.size(), layer.match.size() + 1);
  } else {
    if (!normalised.starts_with(layer.match)) return false;
    start = layer.match.size();
  }
  // `normalised` keeps the byte positions of `path` (ASCII lower-casing only, trailing slashes cut).
  wildcard = path.substr(start, normalised.size() - start);
  return true;
}

}  // namespace

// `wildcard` is left as it was unless a wildcard route matches, so a caller reusing the variable
// must clear it.
bool LayerMatches(const Layer& layer, std::string_view method, std::string_view normalised, std::string_view path,
                  std::string_view& wildcard) {
  if (!layer.middleware && !MethodMatches(layer, method)) return false;
  return PathMatches(layer, normalised, path, wildcard);
}

std::string AllowedMethods(const RouteTable& table, std::string_view normalised, std::string_view path) {
  std::vector<std::string> found;
  const auto note = [&found](const std::string& method) {
    if (std::find(found.begin(), found.end(), method) == found.end()) found.push_back(method);
  };
  for (const auto& layer : table.layers) {
    std::string_view ignored;
    if (layer.middleware || !PathMatches(layer, normalised, path, ignored)) continue;
    note(layer.method);
    // Mirrors the method test, where a GET route also answers HEAD.
    if (layer.method == "GET") note("HEAD");
  }
  // A stable, familiar order first; unusual methods after, in registration order.
  static constexpr std::array<std::string_view, 7> kOrder = {"GET",   "HEAD",   "POST",   "PUT",
                                                             "PATCH", "DELETE", "OPTIONS"};
  std::string out;
  const auto append = [&out](std::string_view method) {
    if (!out.empty()) out += ", ";
    out += method;
  };
  for (auto method : kOrder) {
    if (std::find(found.begin(), found.end(), method) != found.end()) append(method);
  }
  for (const auto& method : found) {
    if (std::find(kOrder.begin(), kOrder.end(), method) == kOrder.end()) append(method);
  }
  return out;
}

}  // namespace web::detail
