/*
 * Turns registered patterns into layers and tests request paths against them. MakeLayer decides
 * once whether a pattern is compared as one string or segment by segment, and PathMatches follows
 * that choice. Matching runs on the normalised path, while wildcard and parameter text is cut from
 * the path as sent, so both must keep the same byte positions.
 */
#include "route_table.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace web::detail {

std::string NormalisePath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return ToLowerAscii(path);
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out(prefix);
  // An empty prefix with nothing to add still yields "/", so the result is never empty.
  if (path.empty() || path == "/") return out.empty() ? std::string("/") : out;
  if (path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

namespace {

// A pattern with "{name}" segments: each segment becomes a literal or a parameter. A route ending
// in "/*", and every middleware, match below their segments too.
void SplitSegments(Layer& layer) {
  std::string_view base = layer.pattern;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const bool star = !layer.middleware && base.ends_with("/*");
  if (star) base.remove_suffix(2);
  layer.params = true;
  layer.wildcard = layer.middleware || star;
  layer.wildcardSlash = layer.wildcard;
  // "/users/{id}" splits into "", "users" and the parameter id. Keeping the empty first segment
  // makes a segment's index equal the number of slashes before it, which ParamValue relies on.
  for (;;) {
    const auto slash = base.find('/');
    const std::string_view part = base.substr(0, slash);
    const bool param = part.starts_with('{') && part.ends_with('}') && part.size() > 2;
    if (!param && part.find_first_of("{}*") != std::string_view::npos) {
      throw std::invalid_argument("web: malformed segment in pattern " + layer.pattern);
    }
    // Literals are lowered to compare with the normalised path; parameter names keep their case,
    // so {id} and {ID} are different names.
    Segment segment{.text = param ? std::string(part.substr(1, part.size() - 2)) : ToLowerAscii(part), .param = param};
    for (const auto& other : layer.segments) {
      if (param && other.param && other.text == segment.text) {
        throw std::invalid_argument("web: parameter named twice in pattern " + layer.pattern);
      }
    }
    layer.segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    base.remove_prefix(slash + 1);
  }
}

}  // namespace

Layer MakeLayer(bool middleware, std::string_view method, std::string pattern, std::vector<Handler> handlers) {
  Layer layer;
  layer.middleware = middleware;
  layer.method = std::string(method);
  layer.pattern = std::move(pattern);
  // `base` is a view into layer.pattern, so the pattern has to be in the layer first.
  std::string_view base = layer.pattern;
  if (base.find('{') != std::string_view::npos) {
    SplitSegments(layer);
  } else if (!middleware && !base.empty() && base.back() == '*') {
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
  return normalised.size() == prefix.size() || normalised[prefix.size()] == '/';
}

// Segment by segment; a parameter takes any one segment, the empty one too (its handler judges it).
bool SegmentsMatch(const Layer& layer, std::string_view normalised, std::string_view path, std::string_view& wildcard) {
  std::size_t pos = 0;  // where the next segment of `normalised` starts
  for (const auto& segment : layer.segments) {
    // The path has run out of segments. Without this check a further literal would make substr
    // throw, and a further parameter would match nothing at all.
    if (pos > normalised.size()) return false;
    const auto slash = std::min(normalised.find('/', pos), normalised.size());
    if (!segment.param && normalised.substr(pos, slash - pos) != segment.text) return false;
    pos = slash + 1;
  }
  // For "/a/{id}" on "/a/7", pos ends at 5, one past the size of 4. On "/a/7/b" it is 5 against 7,
  // so the extra segment fails the match.
  if (!layer.wildcard) return pos == normalised.size() + 1;
  const std::size_t start = std::min(pos, normalised.size());
  wildcard = path.substr(start, normalised.size() - start);
  return true;
}

// Leaves the method out, so that AllowedMethods can ask about the path alone. Exact routes and
// middleware without parameters leave `wildcard` untouched.
bool PathMatches(const Layer& layer, std::string_view normalised, std::string_view path, std::string_view& wildcard) {
  if (layer.params) return SegmentsMatch(layer, normalised, path, wildcard);
  if (layer.middleware) return UnderPrefix(normalised, layer.match);
  if (!layer.wildcard) return normalised == layer.match;
  std::size_t start = 0;
  if (layer.wildcardSlash) {
    if (!UnderPrefix(normalised, layer.match)) return false;
    // The + 1 steps over the slash: "/files" on "/files/A.txt" starts at 7 and gives "A.txt". On
    // the bare "/files" the clamp to 6 gives an empty wildcard.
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
    // Mirrors MethodMatches, where a GET route also takes HEAD.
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

// Finds the segment by name, then skips as many slashes as its index: for "/users/{id}" on
// "/Users/Ab/x" it skips two and returns "Ab". The result is a view into the text behind `path`
// and must not outlive it.
std::string_view ParamValue(const Layer& layer, std::string_view path, std::string_view name) {
  const auto it = std::find_if(layer.segments.begin(), layer.segments.end(),
                               [name](const Segment& s) { return s.param && s.text == name; });
  if (it == layer.segments.end()) return {};
  // The matched segments keep their positions in the path as sent.
  for (auto skip = it - layer.segments.begin(); skip > 0; --skip) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
  return path.substr(0, path.find('/'));
}

}  // namespace web::detail
