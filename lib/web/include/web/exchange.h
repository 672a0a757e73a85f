#pragma once

// Plain request and response values for running the application without a network:
// App::Dispatch takes a Request and returns the Response the server would have written. Used by
// tests and benchmarks; the server itself builds the same Request from the connection.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// One header field, in the order received or written.
using Field = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";  // as sent, e.g. "GET" (methods are case-sensitive)
  std::string target = "/";    // request target as sent: path and optional query
  std::vector<Field> headers{};
  std::string body{};
  std::string remoteIp = "127.0.0.1";
};

struct Response {
  int status = 200;
  std::vector<Field> headers{};  // as the server would write them, Content-Length excluded
  std::string body{};          // empty for HEAD; a sent file is read in whole

  // The first header named `name` (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
  // Every header named `name`, e.g. all Set-Cookie values, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

}  // namespace web
