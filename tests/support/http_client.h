#pragma once

// A small blocking HTTP/1.1 client over raw loopback sockets, for tests that need to send exact
// bytes (malformed requests, pipelining, slow clients) and read exact replies.
//
//   testsupport::HttpClient client(port);
//   client.Send(testsupport::BuildRequest("GET", "/health"));
//   auto reply = client.ReadResponse();   // std::nullopt: closed or timed out
//   EXPECT_EQ(reply->status, 200);
//
// Or, for one request on a fresh connection: testsupport::Fetch(port, "GET", "/health").
// Every read waits at most the client's timeout (10 s by default), so a test never hangs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpFields headers;
  std::string body;

  // The first header named `name` (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Every header named `name`, in order (e.g. all Set-Cookie values).
  std::vector<std::string> Headers(std::string_view name) const;
};

// A request as bytes: request line, Host, the given headers, Content-Length when `body` is not
// empty (unless `headers` already names it), blank line, body.
std::string BuildRequest(std::string_view method, std::string_view target, const HttpFields& headers = {},
                         std::string_view body = {});

class HttpClient {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether that worked.
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when the peer closed or reset the connection.
  bool Send(std::string_view bytes);
  // Reads one whole response (Content-Length, chunked, or until close). Set `headRequest` for
  // the reply to a HEAD request, which has headers only. std::nullopt on close, reset, timeout
  // or unparsable bytes.
  std::optional<HttpResponse> ReadResponse(bool headRequest = false);
  // Waits until the peer closes (end of stream or reset); false when data arrives or `timeout`
  // passes first.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Bytes received but not yet consumed by ReadResponse.
  const std::string& Pending() const { return buffer_; }
  void Close();

 private:
  // Reads more into buffer_; false on close, error or timeout.
  bool Fill();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// One request on a fresh connection, sent with BuildRequest.
std::optional<HttpResponse> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                  const HttpFields& headers = {}, std::string_view body = {});

}  // namespace testsupport
