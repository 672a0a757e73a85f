/*
 * Speaks HTTP/1.1 over a loopback socket and checks the framing of replies as it reads them. Send
 * passes its bytes through Track, which queues the method and target of requests it can follow.
 * ReadResponse gathers received bytes in buffer_, parses one reply from the front and pairs it
 * with the oldest queued request; bytes beyond that reply stay in buffer_ for the next call, which
 * is how pipelined replies are read. A framing error goes through Fault, which fails the running
 * test and drops the connection. The recorder is shared by the whole process and guarded by its
 * own mutex.
 */
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace testsupport {

namespace {

// Limit on what is gathered while a terminator is still missing, be it of a request head, a reply
// head or a chunk line: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kMaxHead = 1 << 20;
// Compared over as many bytes as have arrived, so a buffer holding just "HTT" still passes as the
// start of a reply.
constexpr std::string_view kReplyStart = "HTTP/1.";

// ASCII only and independent of the locale; bytes above 0x7f come back unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Strips space and tab, the optional whitespace around a field value. A stray CR or LF stays in
// place, so that HasControl can find it. The result is a view into the argument.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// False for an empty string and for a sign, so an empty Content-Length or "+5" is not taken for a
// number.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Control characters other than HTAB are never part of a field value or a reason phrase.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would count as below 0x20
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// For messages: the bytes with control characters escaped, cut after 80.
std::string Shown(std::string_view s) {
  std::string out;
  for (const char c : s.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      // High half of the byte first, then the low one: 0x1b gives 1 and 11, shown as \x1b.
      out += "\\x" + std::string(1, "0123456789abcdef"[u >> 4]) + "0123456789abcdef"[u & 15];
    } else {
      out += c;
    }
  }
  if (s.size() > 80) out += "...";
  return "\"" + out + "\"";
}

// Splits a head (without its final CRLF CRLF) into lines; false on a CR or LF that is not part
// of a CRLF.
bool SplitLines(std::string_view head, std::vector<std::string_view>* lines) {
  for (;;) {
    // Without a further CRLF, `end` is npos and substr takes all that remains as the last line. An
    // empty head therefore still yields one empty line, which is why callers may use lines.front()
    // unchecked. The lines are views into the caller's text and become invalid when that text
    // changes.
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    // The line ends before the first CRLF, so a CR or LF found inside it stands alone, as in "A:
    // 1\nB: 2".
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    lines->push_back(line);
    if (end == std::string_view::npos) return true;
    head.remove_prefix(end + 2);
  }
}

// One field line; the reason when it is not a valid one.
std::optional<std::string> ParseField(std::string_view line, HttpFields* into) {
  // Success is std::nullopt, so callers treat a result that holds a value as the error. Folding is
  // tested first to give it a message of its own; the checks below would report such a line as a
  // missing colon or a bad name.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    return "a folded header line " + Shown(line) + " (obsolete line folding)";
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return "a header line without a colon: " + Shown(line);
  const std::string_view name = line.substr(0, colon);
  // The name is not trimmed, so "Content-Length : 5" fails here on its space, as does an empty
  // name.
  if (!IsToken(name)) return "the header name " + Shown(name) + " is not a token";
  const std::string_view value = Trim(line.substr(colon + 1));
  if (HasControl(value)) return "a control character in the value of " + std::string(name) + ": " + Shown(value);
  // Order, case and duplicates are kept; the check for a repeated Content-Length relies on the
  // duplicates.
  into->emplace_back(std::string(name), std::string(value));
  return std::nullopt;
}

// The comma-separated tokens of every field named `name`, in lower case.
std::set<std::string> ListTokens(const HttpFields& fields, std::string_view name) {
  std::set<std::string> out;
  for (const auto& [key, value] : fields) {
    if (!SameName(key, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      // With no comma left, substr(0, npos) takes the rest and the loop ends. "Keep-Alive, ,
      // Close" gives the set {close, keep-alive}; the empty item is dropped.
      const auto comma = rest.find(',');
      std::string token(Trim(rest.substr(0, comma)));
      std::transform(token.begin(), token.end(), token.begin(), Lower);
      if (!token.empty()) out.insert(token);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return out;
}

// Ports whose exchanges are recorded, and the file they go to.
struct Recorder {
  // Guards `ports` and the appending to the log. It is not recursive, and Wanted and Write both
  // lock it, so neither may be called by code that already holds it.
  std::mutex mutex;
  std::set<std::uint16_t> ports;

  static Recorder& Get() {
    static Recorder recorder;
    return recorder;
  }
  bool Wanted(std::uint16_t port) {
    const std::lock_guard lock(mutex);
    return ports.contains(port);
  }
  void Write(std::string_view method, std::string_view target, const HttpResponse& reply) {
    const char* dir = std::getenv("KELVRA_REPLY_LOG");
    if (dir == nullptr || *dir == '\0') return;
    nlohmann::json line{{"method", method}, {"target", target}, {"status", reply.status}};
    line["headers"] = nlohmann::json::array();
    for (const auto& [name, value] : reply.headers) line["headers"].push_back({name, value});
    // JSON bodies are judged by their schema; for the rest the media type is enough.
    if (reply.Header("Content-Type").find("json") != std::string::npos) line["body"] = reply.body;
    line["bodyLength"] = reply.body.size();
    // Indent -1 keeps an exchange on one line. The replace handler substitutes bytes that are not
    // valid UTF-8, where the default handler would throw.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::lock_guard lock(mutex);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // The process id in the name gives test processes running side by side separate files. The
    // temporary stream is flushed and closed at the end of this statement, while the lock is still
    // held, so lines from different threads do not mix.
    std::ofstream(std::string(dir) + "/" + std::to_string(::getpid()) + ".jsonl", std::ios::app) << text << "\n";
  }
};

}  // namespace

bool IsToken(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

void RecordExchanges(std::uint16_t port) {
  auto& r = Recorder::Get();
  const std::lock_guard lock(r.mutex);
  r.ports.insert(port);
}

void StopRecording(std::uint16_t port) {
  auto& r = Recorder::Get();
  const std::lock_guard lock(r.mutex);
  r.ports.erase(port);
}

// Gives an empty string for a missing header as well as for one with an empty value; HasHeader
// tells the two apart.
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
  // Nothing is validated or escaped, so malformed parts go out as given. Host is written here, so
  // another one in `headers` makes a second Host line.
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
    hasLength = hasLength || SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding");
  }
  // A length given by the caller wins even when it does not match the body. Without one, a body
  // "ab" gets "Content-Length: 2".
  if (!body.empty() && !hasLength) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

// A failure leaves fd_ at -1 and neither throws nor fails the test: Connected() and Send then give
// false, and ReadResponse gives std::nullopt. The timeout is used for sending and reading, not for
// the connect.
HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {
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
  // Without TCP_NODELAY the kernel may hold back a small write until earlier data is acknowledged,
  // which would delay requests sent in pieces.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  // After Abandon, Fault or an earlier Close there is nothing to do, so the destructor adds no
  // second failure.
  if (fd_ < 0) return;
  // What has already arrived counts too; nothing is waited for.
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd_);
  fd_ = -1;
  if (buffer_.empty()) return;
  // No reply can be due when no queued request and no partial request head is left, so even bytes
  // that look like a reply are reported. In other cases the bytes need only begin like one,
  // because a reply may have been cut off by this close.
  if (following_ && sent_.empty() && outgoing_.empty()) {
    ADD_FAILURE() << "HTTP reply framing (port " << port_ << "): " << buffer_.size()
                  << " bytes arrived that no request asked for: " << Shown(buffer_);
  } else if (!std::string_view(buffer_).starts_with(
                 kReplyStart.substr(0, std::min(buffer_.size(), kReplyStart.size())))) {
    ADD_FAILURE() << "HTTP reply framing (port " << port_ << "): bytes left unread are no reply: " << Shown(buffer_);
  }
}

void HttpClient::Abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Emptied so that Pending shows nothing of the abandoned reply.
  buffer_.clear();
}

// The return type lets ReadResponse write `return Fault(...)`. Closing and emptying the buffer
// limits one framing error to one test failure: later reads find no connection and no bytes and
// give a plain std::nullopt. `what` must be a string of its own, not a view into buffer_, which is
// cleared here.
std::nullopt_t HttpClient::Fault(const std::string& what) {
  ADD_FAILURE() << "HTTP reply framing (port " << port_ << "): " << what;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  following_ = false;
  return std::nullopt;
}

bool HttpClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  // Before the write, so the request is already queued when its reply is read. Bytes count as sent
  // here even if the write below then fails.
  Track(bytes);
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    // The timeout applies to one wait for room in the socket and starts afresh after a partial
    // write.
    const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE it would
    // otherwise raise ends the process by default.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Only plain requests are followed: anything unusual (the tests' malformed and smuggling requests)
// stops it, since the server may read such bytes otherwise than this does.
void HttpClient::Track(std::string_view bytes) {
  while (following_ && !bytes.empty()) {
    // Body bytes are counted off and not kept. With 5 still to come, "abcdeGET /" loses "abcde",
    // and "GET /" starts the next head.
    if (skipBody_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skipBody_, bytes.size()));
      bytes.remove_prefix(n);
      skipBody_ -= n;
      continue;
    }
    // The head gathers here across calls, and the search runs over all of it, so a blank line
    // split between two Sends is found.
    outgoing_.append(bytes);
    bytes = {};
    const auto end = outgoing_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (outgoing_.size() > kMaxHead) following_ = false;
      return;
    }
    std::vector<std::string_view> lines;
    if (!SplitLines(std::string_view(outgoing_).substr(0, end), &lines)) {
      following_ = false;
      return;
    }
    const std::string_view requestLine = lines.front();
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    const std::string_view version = sp2 == std::string_view::npos ? "" : requestLine.substr(sp2 + 1);
    HttpFields fields;
    // Requires exactly two spaces with a target between them. "GET /a HTTP/1.1" has sp1 = 3 and
    // sp2 = 6, so the target is the 2 characters from position 4. Testing sp1 < sp2 first matters:
    // with a single space both are equal, and the length sp2 - sp1 - 1 would wrap around.
    bool plain = sp1 != std::string_view::npos && sp1 < sp2 && IsToken(requestLine.substr(0, sp1)) &&
                 requestLine.substr(sp1 + 1, sp2 - sp1 - 1).find(' ') == std::string_view::npos && sp2 > sp1 + 1 &&
                 (version == "HTTP/1.1" || version == "HTTP/1.0");
    for (std::size_t i = 1; plain && i < lines.size(); ++i) plain = !ParseField(lines[i], &fields);
    // Serves just for its case-insensitive header lookup; no reply is involved.
    HttpResponse probe;
    probe.headers = std::move(fields);
    const auto lengths = probe.Headers("Content-Length");
    // Chunked request bodies are not parsed here, so the start of the next request would be
    // unknown after one. At most 15 digits keep the length well inside 64 bits for strtoull.
    plain = plain && !probe.HasHeader("Transfer-Encoding") && lengths.size() <= 1 &&
            (lengths.empty() || (IsDigits(lengths.front()) && lengths.front().size() < 16));
    if (!plain) {
      following_ = false;
      return;
    }
    // Copied into strings, since the views point into outgoing_, which is cleared below. The
    // request is queued once its head is complete, because a server may answer before the whole
    // body has arrived.
    sent_.push_back(
        Sent{std::string(requestLine.substr(0, sp1)), std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1))});
    skipBody_ = lengths.empty() ? 0 : std::strtoull(lengths.front().c_str(), nullptr, 10);
    bytes = {};
    // Must be a copy: the recursive call appends to outgoing_ while it reads this text. Two
    // pipelined requests in one Send are queued one after the other this way.
    std::string rest = outgoing_.substr(end + 4);
    outgoing_.clear();
    // The rest goes round again: body bytes first, then the next request.
    Track(rest);
    return;
  }
}

// Waits up to the full timeout for one read, so a reply that trickles in can take longer than that
// in total.
HttpClient::Filled HttpClient::Fill() {
  if (fd_ < 0) return Filled::kClosed;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) return Filled::kTimeout;
  if (ready < 0) return Filled::kClosed;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // An orderly end (0) and an error such as a reset (-1) both count as closed.
  if (n <= 0) return Filled::kClosed;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return Filled::kData;
}

// Looks at what is already in buffer_ and waits for nothing; later bytes are judged by the next
// ReadResponse or by Close. The answered request must have left sent_ before this call, or surplus
// bytes would pass as the start of its reply.
bool HttpClient::CheckLeftover(bool keepAlive) {
  if (buffer_.empty()) return true;
  if (!keepAlive) return false;
  if (following_ && sent_.empty() && outgoing_.empty()) return false;
  return std::string_view(buffer_).starts_with(kReplyStart.substr(0, std::min(buffer_.size(), kReplyStart.size())));
}

std::optional<HttpResponse> HttpClient::ReadResponse(bool headRequest) {
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxHead) return Fault("a reply head of more than 1 MiB");
    const Filled got = Fill();
    if (got == Filled::kData) continue;
    // Silence or a close before the first byte does not fail the test; it is left to the caller to
    // judge. Once a byte has arrived, the same event is a fault.
    if (buffer_.empty()) return std::nullopt;  // no reply began
    return Fault(std::string(got == Filled::kClosed ? "the connection closed" : "timed out") +
                 " inside a reply head: " + Shown(buffer_));
  }
  std::vector<std::string_view> lines;
  if (!SplitLines(std::string_view(buffer_).substr(0, headEnd), &lines)) {
    return Fault("a CR or LF outside a CRLF in the reply head: " + Shown(buffer_.substr(0, headEnd)));
  }
  // HTTP-version SP 3DIGIT SP [reason-phrase]
  HttpResponse response;
  const std::string_view statusLine = lines.front();
  const bool versionOK = statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 ");
  // In "HTTP/1.1 200 OK" the code is at 9 to 11, a space at 12 and the reason from 13. The min is
  // needed because substr throws when its start lies past the end, as it would for a line shorter
  // than 9.
  const std::string_view code = statusLine.substr(std::min<std::size_t>(9, statusLine.size()), 3);
  // Accepts 100 to 599. A line that ends right after the code is accepted too, with an empty
  // reason.
  if (!versionOK || !IsDigits(code) || code.size() != 3 || code[0] < '1' || code[0] > '5' ||
      (statusLine.size() > 12 && statusLine[12] != ' ') || HasControl(statusLine)) {
    return Fault("not a status line: " + Shown(statusLine));
  }
  const bool http10 = statusLine.starts_with("HTTP/1.0");
  response.status = std::atoi(std::string(code).c_str());
  if (statusLine.size() > 13) response.reason = std::string(statusLine.substr(13));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto bad = ParseField(lines[i], &response.headers)) return Fault(*bad);
  }
  // Not earlier: `lines`, `statusLine` and `code` are views into buffer_. What is used from here
  // on has been copied into `response`.
  buffer_.erase(0, headEnd + 4);

  const std::set<std::string> connection = ListTokens(response.headers, "Connection");
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay open, and
  // "close" wins when both are named.
  const bool keepAlive =
      http10 ? connection.contains("keep-alive") && !connection.contains("close") : !connection.contains("close");
  const auto lengths = response.Headers("Content-Length");
  const auto codings = response.Headers("Transfer-Encoding");
  for (const std::string& length : lengths) {
    if (!IsDigits(length) || length.size() > 15) return Fault("Content-Length " + Shown(length) + " is not a length");
  }
  // Repeats are refused even when equal. The joined form "5, 5" already failed the digit check
  // above.
  if (lengths.size() > 1) return Fault("Content-Length given " + std::to_string(lengths.size()) + " times");
  // "gzip, chunked" is refused as well, because the whole value is compared.
  if (codings.size() > 1 || (codings.size() == 1 && !SameName(codings.front(), "chunked"))) {
    return Fault("Transfer-Encoding other than one \"chunked\"");
  }
  const bool chunked = !codings.empty();
  if (chunked && !lengths.empty()) return Fault("both Content-Length and Transfer-Encoding: chunked");
  if (chunked && http10) return Fault("Transfer-Encoding in an HTTP/1.0 reply");
  const bool interim = response.status < 200;
  // 304 is left out here, since it may state the Content-Length a 200 would have had; it is
  // treated as bodyless further down.
  if ((interim || response.status == 204) && (chunked || !lengths.empty())) {
    return Fault("a framing header on a " + std::to_string(response.status) + " reply, which has no body");
  }
  // Returns before a request is taken from sent_, so the final reply, read by another call, still
  // finds its request.
  if (interim) return response;  // the final reply follows

  std::optional<Sent> request;
  if (following_) {
    if (!sent_.empty()) {
      request = sent_.front();
      sent_.erase(sent_.begin());
    } else if (!outgoing_.empty()) {
      // An early error reply can do this. The rest of that head can no longer be paired with a
      // reply, so following stops, and this exchange is not recorded.
      following_ = false;  // answered before its head was complete
    } else {
      return Fault("a " + std::to_string(response.status) + " reply to no request");
    }
  }
  // The queue knows the method while requests are followed; the argument matters once following
  // has stopped.
  headRequest = headRequest || (request && request->method == "HEAD");

  // A Content-Length on a reply to HEAD tells the size of a body that is not sent, so this must be
  // decided before any length is used.
  const bool bodyless = headRequest || response.status == 204 || response.status == 304;
  if (bodyless) {
    if (!CheckLeftover(keepAlive)) {
      return Fault("bytes after a reply that has no body (" + std::to_string(response.status) +
                   (headRequest ? " to HEAD" : "") + "): " + Shown(buffer_));
    }
  } else if (chunked) {
    // chunk-size [chunk-ext] CRLF data CRLF ... 0 [chunk-ext] CRLF trailer-fields CRLF
    const auto readLine = [&](std::string* line) -> std::optional<std::string> {
      // Takes one line with its CRLF off the front of buffer_, reading more as needed. It serves
      // both size lines and trailers and, like ParseField, returns the reason on failure.
      std::size_t end;
      while ((end = buffer_.find("\r\n")) == std::string::npos) {
        if (buffer_.size() > kMaxHead) return "a chunk line of more than 1 MiB";
        const Filled got = Fill();
        if (got != Filled::kData) {
          return std::string(got == Filled::kClosed ? "the connection closed" : "timed out") + " inside a chunked body";
        }
      }
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (line->find_first_of("\r\n") != std::string::npos) return "a bare CR or LF in a chunk line: " + Shown(*line);
      return std::nullopt;
    };
    for (;;) {
      std::string line;
      if (auto bad = readLine(&line)) return Fault(*bad);
      // For "1A;x=1" the digits end at index 2, the extension is ";x=1" and the size is 26. At
      // least 1 and at most 15 hex digits are allowed, which keeps the size below 2^60, so size +
      // 2 further down cannot wrap.
      const auto digits = std::find_if_not(line.begin(), line.end(), [](char c) { return std::isxdigit(c) != 0; });
      const std::string_view ext = Trim(std::string_view(line).substr(digits - line.begin()));
      if (digits == line.begin() || digits - line.begin() > 15 || (!ext.empty() && ext.front() != ';') ||
          HasControl(ext)) {
        return Fault("not a chunk size line: " + Shown(line));
      }
      const std::size_t size = std::strtoull(std::string(line.begin(), digits).c_str(), nullptr, 16);
      if (size == 0) break;
      // The 2 extra bytes are the CRLF that ends the chunk's data; with them present, the compare
      // below has both bytes to look at.
      while (buffer_.size() < size + 2) {
        const Filled got = Fill();
        if (got != Filled::kData) {
          return Fault(std::string(got == Filled::kClosed ? "the connection closed" : "timed out") + " after " +
                       std::to_string(buffer_.size()) + " of a chunk's " + std::to_string(size) + " bytes");
        }
      }
      if (buffer_.compare(size, 2, "\r\n") != 0) {
        return Fault("a chunk of " + std::to_string(size) +
                     " bytes is not followed by CRLF: " + Shown(buffer_.substr(size)));
      }
      response.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
    // Runs for every chunked body, as a blank line ends it even without trailers: after the size
    // line of "0\r\n\r\n", readLine gives an empty line at once.
    for (;;) {
      std::string line;
      if (auto bad = readLine(&line)) return Fault(*bad);
      if (line.empty()) break;
      if (auto bad = ParseField(line, &response.trailers)) return Fault("in the trailers, " + *bad);
      const std::string& name = response.trailers.back().first;
      // These describe the framing and belong before the body, which has been read in full by now.
      if (SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding") || SameName(name, "Trailer")) {
        return Fault("the framing field " + name + " as a trailer");
      }
    }
  } else if (!lengths.empty()) {
    const std::size_t length = std::strtoull(lengths.front().c_str(), nullptr, 10);
    // A read may bring more than the body; the surplus stays in buffer_ as the start of the next
    // reply.
    while (buffer_.size() < length) {
      const Filled got = Fill();
      if (got != Filled::kData) {
        return Fault(std::string(got == Filled::kClosed ? "the connection closed" : "timed out") + " after " +
                     std::to_string(buffer_.size()) + " of the " + std::to_string(length) +
                     " bytes of its Content-Length");
      }
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    // Delimited by the close alone: only where the server said it would close.
    if (keepAlive) return Fault("a keep-alive " + std::to_string(response.status) + " reply without a length");
    for (;;) {
      const Filled got = Fill();
      if (got == Filled::kClosed) break;
      if (got == Filled::kTimeout) return Fault("timed out waiting for the close that ends a reply");
    }
    response.body = std::move(buffer_);
    // A moved-from string has an unspecified value; the leftover check below needs it empty.
    buffer_.clear();
  }
  // Replies without a body were checked above, where the message can mention HEAD.
  if (!bodyless && !CheckLeftover(keepAlive)) {
    return Fault(std::to_string(buffer_.size()) + " bytes past the end of a " + std::to_string(response.status) +
                 " reply: " + Shown(buffer_));
  }
  // Reached after all framing checks, so a faulty reply is not recorded, nor is one without a
  // followed request.
  if (request && Recorder::Get().Wanted(port_)) Recorder::Get().Write(request->method, request->target, response);
  return response;
}

// Readiness alone does not tell data from a close, hence the read. Bytes that arrive are kept for
// ReadResponse. On true the descriptor stays open until Close; a client that is not connected
// counts as closed.
bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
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
  // The client is destroyed on return, so its Close also judges any bytes left after this one
  // reply.
  return client.ReadResponse(method == "HEAD");
}

}  // namespace testsupport
