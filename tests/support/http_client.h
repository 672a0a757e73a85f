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
//
// Replies are read as strictly as a browser reads them: a framing fault (Content-Length and
// chunked together, a header name that is no token, a body on 204 or 304 or to HEAD, bytes past
// the declared length, broken chunks, a keep-alive reply without a length) fails the running
// test with a message that names it, and the read gives std::nullopt.
//
// The requests sent are followed as well, so that a reply nobody asked for is a fault too, and so
// that the exchanges with a server that RecordExchanges names can be judged against the OpenAPI
// document afterwards.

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
  // The trailer fields of a chunked body.
  HttpFields trailers;
};

// A field name is an RFC 9110 token: at least one of the letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// While set, the exchanges with 127.0.0.1:port (the real server) are written to the directory that
// KELVRA_REPLY_LOG names, for the check of every reply against the OpenAPI document. No-op when the
// variable is unset.
void RecordExchanges(std::uint16_t port);
void StopRecording(std::uint16_t port);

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
  // Reads one whole response (Content-Length, chunked, or until close where that is legal). Set
  // `headRequest` for the reply to a HEAD request sent as bytes this client cannot follow (a HEAD
  // it sent is known). std::nullopt on close, reset or timeout before the reply began, or on a
  // framing fault (which also fails the test).
  std::optional<HttpResponse> ReadResponse(bool headRequest = false);
  // Waits until the peer closes (end of stream or reset); false when data arrives or `timeout`
  // passes first.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Bytes received but not yet consumed by ReadResponse.
  const std::string& Pending() const { return buffer_; }
  // Closes the connection; bytes left unread must be the start of a reply to a request sent.
  // What has arrived is read first, so a fast sender may be read to its end: a client that goes
  // away mid-body is Abandon.
  void Close();
  // Closes at once without reading anything more, as a browser tab that goes away does: with bytes
  // still unread the kernel resets the connection. No framing is checked.
  void Abandon();

 private:
  // A request this client sent, as far as its bytes could be followed.
  struct Sent {
    std::string method;
    std::string target;
  };
  enum class Filled { kData, kClosed, kTimeout };

  // Reads more into buffer_.
  Filled Fill();
  // Follows the bytes of requests written by Send.
  void Track(std::string_view bytes);
  // Fails the test with `what` and drops the connection; always std::nullopt.
  std::nullopt_t Fault(const std::string& what);
  // What is left after a reply: nothing on a connection that closes, else the start of a reply.
  bool CheckLeftover(bool keepAlive);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  // Requests sent and not yet answered; false once the sent bytes could not be followed.
  std::vector<Sent> sent_;
  bool following_ = true;
  std::string outgoing_;       // an unfinished request head
  std::uint64_t skipBody_ = 0;  // bytes of a request body still to come
};

// One request on a fresh connection, sent with BuildRequest.
std::optional<HttpResponse> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                  const HttpFields& headers = {}, std::string_view body = {});

}  // namespace testsupport
