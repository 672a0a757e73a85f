#pragma once

#include "app_core.h"

#include <web/body_writer.h>
#include <web/exchange.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web::detail {

struct CachedFile;

// The reply being built for one request.
struct Reply {
  std::optional<int> status;
  std::vector<Field> headers;
  std::string body;
  std::shared_ptr<const CachedFile> file;  // set: the body is this file
  StreamProducer stream;                   // set: the body is what this writes
};

struct CtxState {
  const AppCore* core = nullptr;
  Request request;
  std::string_view path;   // into request.target
  std::string normalised;  // NormalisePath(path), for matching
  std::vector<Field> queries;
  Reply reply;

  // Position in the chain.
  static constexpr std::size_t kBeforeFirst = static_cast<std::size_t>(-1);
  std::size_t layer = kBeforeFirst;
  std::size_t handler = 0;
  bool routeMatched = false;  // a route (not middleware) for this method has run
  std::string_view routePath;
  std::string_view wildcard;
  const Layer* running = nullptr;  // the layer whose handler runs, for its parameters
  std::string_view matchedRoute;  // into the route table
  std::string requestId;
};

// Where the chain stood before a handler was entered, restored when it returns.
struct Frame {
  std::string_view routePath;
  std::string_view wildcard;
  const Layer* running = nullptr;
};

// The path part of a request target: origin form "/p?q", absolute form "http://h/p?q", or "*".
std::string_view TargetPath(std::string_view target);

}  // namespace web::detail
