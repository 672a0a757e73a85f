/*
 * A request is built as text and written to one loopback socket, and the reply is cut out of
 * buffer_, which Fill extends by one recv at a time. When a length or chunks mark the end of a
 * response, ReadResponse removes just its bytes, so the start of a following response stays in the
 * buffer and one connection can serve several calls. A failed connect leaves fd_ at -1, and Send
 * and Fill then return false at once. The timeout applies to each wait for the socket, not to a
 * whole request or response.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testsupport {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Header names compare without regard to ASCII case, independent of the locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return true;
  }
  return false;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) out.push_back(value);
  }
  return out;
}

std::string BuildRequest(std::string_view method, std::string_view target, const HttpFields& headers,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
    hasLength = hasLength || SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding");
  }
  // The length is added only when the caller gave no framing of its own, so a test can send a
  // wrong Content-Length on purpose.
  if (!body.empty() && !hasLength) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  // Small writes go out at once instead of being held back and merged, which matters when a test
  // sends a request in pieces.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process. send may take only part of the bytes, so the loop drops what went out and
    // goes on.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpClient::Fill() {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready <= 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpClient::ReadResponse(bool headRequest) {
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  HttpResponse response;
  // head and the views cut from it point into buffer_, so everything needed is copied into
  // response before the erase below.
  std::string_view head(buffer_.data(), headEnd);
  const auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  const auto firstSpace = statusLine.find(' ');
  if (!statusLine.starts_with("HTTP/") || firstSpace == std::string_view::npos) return std::nullopt;
  const std::string_view rest = statusLine.substr(firstSpace + 1);
  response.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
  // In "200 OK" the reason starts at index 4, after three digits and a space.
  if (rest.size() > 4) response.reason = std::string(rest.substr(4));
  std::string_view fields = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!fields.empty()) {
    const auto end = fields.find("\r\n");
    const std::string_view line = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view{} : fields.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  buffer_.erase(0, headEnd + 4);

  // These replies end at the blank line whatever their headers say. An interim 1xx reply is
  // returned as a response of its own, and the caller reads again for the final one.
  const bool noBody = headRequest || response.status < 200 || response.status == 204 || response.status == 304;
  if (noBody) return response;
  if (SameName(response.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t sizeEnd;
      while ((sizeEnd = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      // strtoul stops at the first character that is not a hex digit, which skips a chunk
      // extension. For "5\r\nhello\r\n" sizeEnd is 1, so the loop below waits for 1 + 2 + 5 + 2 =
      // 10 bytes.
      const std::size_t size = std::strtoul(buffer_.substr(0, sizeEnd).c_str(), nullptr, 16);
      while (buffer_.size() < sizeEnd + 2 + size + 2) {
        if (!Fill()) return std::nullopt;
      }
      response.body.append(buffer_, sizeEnd + 2, size);
      buffer_.erase(0, sizeEnd + 2 + size + 2);
      if (size == 0) return response;
    }
  }
  if (response.HasHeader("Content-Length")) {
    const std::size_t length = std::strtoull(response.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }
  while (Fill()) {
  }
  response.body = std::move(buffer_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  buffer_.clear();
  return response;
}

bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Arriving bytes mean the peer has not closed yet, and they are kept for the next ReadResponse.
  // A result of 0 or an error counts as closed.
  if (n > 0) {
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return false;
  }
  return true;
}

std::optional<HttpResponse> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                  const HttpFields& headers, std::string_view body) {
  HttpClient client(port);
  if (!client.Connected() || !client.Send(BuildRequest(method, target, headers, body))) return std::nullopt;
  return client.ReadResponse(method == "HEAD");
}

}  // namespace testsupport
