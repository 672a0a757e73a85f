#pragma once

// A small blocking HTTP client for calls to outside services (one request, one whole reply),
// over libcurl. Every call is bounded by a deadline, reads the whole reply body up to a limit and
// releases its connection before it returns, on every path. Only http and https addresses are
// followed, and redirects are not: a 3xx reply is returned as it is.
//
//   httpclient::Client client;
//   auto reply = client.PostForm("https://host/token", {{"code", code}});
//   if (!reply) ...;               // the network failed, or the body was too large
//   reply->status, reply->body;    // any status is a reply, not an error

#include <errors/error.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpclient {

// One header field, or one form field.
using Field = std::pair<std::string, std::string>;

struct Options {
  // The whole exchange, from resolving the host to the last byte of the reply.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connectTimeout{10'000};
  // A longer reply body fails the call (ErrBodyTooLarge).
  std::size_t maxBody = 1 << 20;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Field> headers{};
  std::string body{};
};

struct Response {
  int status = 0;
  std::vector<Field> headers{};  // of the final reply, in order
  std::string body{};

  // The first header named `name` (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
};

inline const errors::Error ErrBodyTooLarge = errors::Error::New("http client: reply body exceeds the limit");
inline const errors::Error ErrBadRequest = errors::Error::New("http client: invalid request");

class Client {
 public:
  explicit Client(Options options = {}) : options_(options) {}

  // A copy that sends "Authorization: Bearer <token>" with every request. The token is a secret:
  // it never appears in an error text.
  Client WithBearerToken(std::string token) const;

  // Sends `request` and returns the reply, whatever its status. Errors: the transfer failed
  // (refused, timed out, TLS, ...), the body exceeded the limit, or the request itself was invalid
  // (ErrBadRequest: an empty address, a header name or value with CR, LF or NUL).
  errors::Result<Response> Do(const Request& request) const;

  errors::Result<Response> Get(std::string_view url) const;
  // POST with the fields as an application/x-www-form-urlencoded body, in the given order.
  errors::Result<Response> PostForm(std::string_view url, const std::vector<Field>& fields) const;

  const Options& Settings() const { return options_; }

 private:
  Options options_;
  std::string bearer_;
};

}  // namespace httpclient
