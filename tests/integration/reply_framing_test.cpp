// The tests' HTTP client against hand-made servers over loopback: every reply framing a browser
// refuses fails the test that reads it, with a message naming the fault; what a browser accepts
// is read exactly.

#include "support/http_client.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::BuildRequest;
using testsupport::HttpClient;
using testsupport::HttpFields;
using testsupport::HttpResponse;

// Accepts one connection, reads `requests` request heads, writes `reply`, then closes or waits
// for the client to close.
class RawServer {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port and getsockname reads it back.
  // When a socket call fails, the constructor returns with port_ still 0 and no thread started;
  // callers that check Port() see the failure that way. The socket listens before the thread
  // starts, so a client may connect before Serve reaches accept.
  RawServer(std::string reply, int requests, bool closeAfter)
      : reply_(std::move(reply)), requests_(requests), closeAfter_(closeAfter) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, once every member Serve reads has its final value; none of them changes while
    // the thread runs.
    thread_ = std::thread([this] { Serve(); });
  }
  // The join waits for Serve, which needs a client to connect and, without closeAfter_, to close
  // again. Declare the client after the server, so that it is destroyed first; the other way round
  // the join would wait for a close that cannot come.
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // The thread holds `this` and the destructor closes listener_, so a copy would share the
  // descriptor and close it twice.
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  void Serve() const {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string got;
    char chunk[4096];
    // Counts the blank lines that end request heads, scanning from the start each time, so a
    // separator split over two recv calls is still found. Two pipelined GETs count 2. Request
    // bodies are not told apart from heads, so a body must not hold a blank line itself.
    const auto heads = [&] {
      int n = 0;
      for (auto at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 4)) ++n;
      return n;
    };
    // With `requests` 0 the loop is skipped and the reply goes out at once, as an answer to
    // nothing. If the client closes early, the loop ends and the reply is still sent.
    while (heads() < requests_) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // Keeping the connection open makes the client judge the framing by the bytes alone: a reader
    // that waited for the end of the stream would get no help from the server. The recv loop drops
    // what still arrives, such as a request body, and ends when the client closes.
    if (!closeAfter_) {
      while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
    }
    ::close(fd);
  }

  std::string reply_;
  int requests_;
  bool closeAfter_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Case {
  const char* name;
  std::string reply;
  const char* fault;  // a part of the failure message; nullptr: read without one
  std::string body = {};  // when read
  // nullptr sends no request at all; the server then expects 0 heads.
  const char* method = "GET";
  // Set where the end of the stream is part of the case: a body cut short, or one that the close
  // itself delimits.
  bool closeAfter = false;
};

// The sizes are chosen to miss by a known amount. Chunk size 3 before "hello" leaves "lo" where
// the CRLF belongs; size f asks for 15 bytes where 12 follow, so the close comes first; length 10
// with "abc" stops after 3. In the valid chunked reply 5 and 1 bytes make "hello!", and "000" is a
// last chunk like "0".
std::vector<Case> Cases() {
  // Ends the status line only; each case adds its fields and the blank line that closes the head.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The literal with \x01 is split in two because a hex escape takes every hex digit that follows:
  // joined to the "b" it would be the single character 0x1b.
  return {
      // Faults.
      {"both lengths", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"name with a blank", ok + "Bad Name: x\r\nContent-Length: 0\r\n\r\n", "is not a token"},
      {"blank before the colon", ok + "Content-Type : x\r\nContent-Length: 0\r\n\r\n", "is not a token"},
      {"empty name", ok + ": x\r\nContent-Length: 0\r\n\r\n", "is not a token"},
      {"name with a slash", ok + "X/Y: 1\r\nContent-Length: 0\r\n\r\n", "is not a token"},
      {"line without a colon", ok + "Nonsense\r\nContent-Length: 0\r\n\r\n", "without a colon"},
      {"folded line", ok + "X-A: 1\r\n  more\r\nContent-Length: 0\r\n\r\n", "folding"},
      {"control character in a value",
       ok + "X-A: a\x01"
            "b\r\nContent-Length: 0\r\n\r\n",
       "control character"},
      {"bare LF inside the head", ok + "X-A: 1\nX-B: 2\r\nContent-Length: 0\r\n\r\n", "outside a CRLF"},
      {"LF-only lines", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", "inside a reply head", "", "GET", true},
      {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "not a status line"},
      {"other version", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", "not a status line"},
      {"no status line at all", "hello\r\n\r\n", "not a status line"},
      {"length not a number", ok + "Content-Length: 12abc\r\n\r\n", "is not a length"},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", "is not a length"},
      {"length as a list", ok + "Content-Length: 2, 2\r\n\r\nab", "is not a length"},
      {"length twice", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", "given 2 times"},
      {"other coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "Transfer-Encoding other than"},
      {"coding twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "Transfer-Encoding other than"},
      {"chunked in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.0 reply"},
      {"bytes past the length", ok + "Content-Length: 2\r\n\r\nabcd", "bytes past the end"},
      {"a second reply nobody asked for",
       ok + "Content-Length: 2\r\n\r\nabHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "bytes past the end"},
      {"bytes after a closing reply", ok + "Connection: close\r\nContent-Length: 2\r\n\r\nabcd", "bytes past the end",
       "", "GET", true},
      {"length longer than the body", ok + "Content-Length: 10\r\n\r\nabc", "after 3 of the 10 bytes", "", "GET", true},
      {"keep-alive reply without a length", ok + "Content-Type: text/plain\r\n\r\nabc", "without a length", "", "GET",
       true},
      {"204 with a body", "HTTP/1.1 204 No Content\r\n\r\nxyz", "has no body (204)"},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "framing header on a 204"},
      {"304 with a body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\nxyz", "has no body (304)"},
      {"HEAD with a body", ok + "Content-Length: 3\r\n\r\nxyz", "to HEAD", "", "HEAD"},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "not a chunk size"},
      {"chunk size too small", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       "not followed by CRLF"},
      {"chunk size too large", ok + "Transfer-Encoding: chunked\r\n\r\nf\r\nhello\r\n0\r\n\r\n",
       "the connection closed after", "", "GET", true},
      {"no last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "inside a chunked body", "", "GET",
       true},
      {"chunk line with a bare LF", ok + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", "bare CR or LF"},
      {"trailer name no token", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer: 1\r\n\r\n",
       "in the trailers"},
      {"length as a trailer", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 5\r\n\r\n", "as a trailer"},
      {"reply to no request", ok + "Content-Length: 0\r\n\r\n", "to no request", "", nullptr},

      // What a browser reads.
      {"exact length", ok + "Content-Length: 5\r\n\r\nhello", nullptr, "hello"},
      {"chunks with extensions and a trailer",
       ok + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n1 ; x\r\n!\r\n000\r\nX-Sum: 6\r\n\r\n", nullptr,
       "hello!"},
      {"HTTP/1.0 ended by the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close", nullptr,
       "until close", "GET", true},
      {"a closing HTTP/1.1 reply ended by the close", ok + "Connection: close\r\n\r\nuntil close", nullptr,
       "until close", "GET", true},
      {"304 with the length it would have", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", nullptr, ""},
      {"HEAD with the length it would have", ok + "Content-Length: 10\r\n\r\n", nullptr, "", "HEAD"},
      {"empty reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", nullptr, "x"},
      {"token marks in a name", ok + "X-A!#$%&'*+.^_`|~1: v\r\nContent-Length: 1\r\n\r\nx", nullptr, "x"},
  };
}

TEST(ReplyFraming, EveryFaultFailsTheTestAndEveryValidReplyIsReadExactly) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply, c.method ? 1 : 0, c.closeAfter);
    ASSERT_NE(server.Port(), 0);
    HttpClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    if (c.method) {
      ASSERT_TRUE(client.Send(BuildRequest(c.method, "/x")));
    }
    std::optional<HttpResponse> reply;
    if (c.fault) {
      // The macro takes the failure out of the test's result and passes only if there is exactly
      // one, non-fatal, whose message contains the text. A fault reported twice, or under another
      // message, therefore fails the case.
      EXPECT_NONFATAL_FAILURE(reply = client.ReadResponse(), c.fault);
      EXPECT_FALSE(reply);
    } else {
      reply = client.ReadResponse();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, c.body);
    }
    // Lets Serve finish before the server's destructor joins it. Closing also reports bytes that
    // no request asked for, so a valid reply that was not read to its end fails here.
    client.Close();
  }
}

TEST(ReplyFraming, TrailersAndInterimRepliesAreKept) {
  // Both replies leave in one send, as soon as the request's head is in; the server does not wait
  // for the body "ab". The second read may thus have to start from bytes the first one already
  // received.
  RawServer server(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
      "X-Digest: abc\r\nX-Rows: 2\r\n\r\n",
      1, false);
  HttpClient client(server.Port());
  ASSERT_TRUE(client.Send(BuildRequest("POST", "/x", {{"Expect", "100-continue"}}, "ab")));
  // The 100 is returned as a reply of its own and does not use up the request: the 200 after it
  // must still count as the answer to the POST.
  const auto interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  const auto reply = client.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(reply->trailers, (HttpFields{{"X-Digest", "abc"}, {"X-Rows", "2"}}));
}

// Pipelined replies are each read whole; left unread, a reply to a request sent is no fault, while
// bytes no request asked for are, at the latest when the connection is closed.
TEST(ReplyFraming, PipelinedRepliesAndWhatIsLeftAtTheClose) {
  // The first body is the single "a", directly followed by the next status line. Reading one byte
  // too many or too few would spoil the second reply.
  const std::string two =
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nbb";
  {
    RawServer server(two, 2, false);
    HttpClient client(server.Port());
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/a") + BuildRequest("GET", "/b")));
    const auto a = client.ReadResponse();
    const auto b = client.ReadResponse();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "a");
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(b->body, "bb");
  }
  {
    RawServer server(two, 2, false);
    HttpClient client(server.Port());
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/a") + BuildRequest("GET", "/b")));
    ASSERT_TRUE(client.ReadResponse());
  }  // the second reply, unread, answers a request sent
  {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false);
    HttpClient client(server.Port());
    // Without this wait Close could run before the bytes arrive and would have nothing to report.
    // The server keeps the connection open, so false is the expected result.
    ASSERT_FALSE(client.WaitClosed(std::chrono::seconds(10)));  // the bytes arrived
    EXPECT_NONFATAL_FAILURE(client.Close(), "no request asked for");
  }
}

}  // namespace
