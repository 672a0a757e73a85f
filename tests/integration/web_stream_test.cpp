// Streamed replies (Ctx::Stream) over real loopback sockets: chunked framing as an independent
// reader parses it, HTTP/1.0, HEAD, back-pressure from a client that stops reading, a client that
// leaves, keep-alive after a streamed reply and a producer that fails half-way.

#include "support/command.h"
#include "support/eventually.h"
#include "support/http_client.h"

#include <web/web.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::BuildRequest;
using testsupport::HttpClient;

// Row i of the test bodies; Python rebuilds the same text to judge what it read.
std::string RowText(std::size_t i) { return "row " + std::to_string(i) + "\n"; }

constexpr std::size_t kRows = 100'000;  // about 1 MB, many chunks

std::string AllRows() {
  std::string all;
  for (std::size_t i = 0; i < kRows; ++i) all += RowText(i);
  return all;
}
constexpr std::size_t kSlab = 64 * 1024;
constexpr std::size_t kSlabs = 1024;  // 64 MiB: far more than the socket buffers hold

// What the producers report to the test.
struct Probe {
  std::atomic<std::size_t> produced{0};     // bytes accepted by Write
  std::atomic<bool> ran{false};             // a producer started
  std::atomic<bool> refused{false};         // a Write returned false
  std::atomic<int> capturesAlive{0};        // Sentinels not yet destroyed
};

// Captured by a producer, to see when its captures go.
class Sentinel {
 public:
  explicit Sentinel(Probe& probe) : probe_(&probe) { ++probe_->capturesAlive; }
  Sentinel(Sentinel&& other) noexcept : probe_(std::exchange(other.probe_, nullptr)) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  Sentinel& operator=(Sentinel&&) = delete;
  ~Sentinel() {
    if (probe_ != nullptr) --probe_->capturesAlive;
  }

 private:
  Probe* probe_;
};

void StreamRoutes(web::App& app, Probe& probe) {
  app.Get("/rows", [&probe](web::Ctx& c) -> async::Task<web::MaybeError> {
    c.SetHeader("X-Kind", "rows");
    co_return c.Stream("text/plain; charset=utf-8",
                       [&probe, keep = Sentinel(probe)](web::BodyWriter& out) -> async::Task<web::MaybeError> {
                         probe.ran = true;
                         for (std::size_t i = 0; i < kRows; ++i) {
                           if (!co_await out.Write(RowText(i))) co_return std::nullopt;
                         }
                         co_return std::nullopt;
                       });
  });
  // 64 MiB, counting what Write accepted.
  app.Get("/flood", [&probe](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.Stream("application/octet-stream",
                       [&probe, keep = Sentinel(probe)](web::BodyWriter& out) -> async::Task<web::MaybeError> {
                         const std::string slab(kSlab, 'f');
                         for (std::size_t i = 0; i < kSlabs; ++i) {
                           if (!co_await out.Write(slab)) {
                             probe.refused = true;
                             co_return std::nullopt;
                           }
                           probe.produced += slab.size();
                         }
                         co_return std::nullopt;
                       });
  });
  // Fails after a few chunks' worth of rows.
  app.Get("/fails", [&probe](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.Stream("text/plain; charset=utf-8",
                       [keep = Sentinel(probe)](web::BodyWriter& out) -> async::Task<web::MaybeError> {
                         for (std::size_t i = 0; i < 20'000; ++i) {
                           if (!co_await out.Write(RowText(i))) co_return std::nullopt;
                         }
                         co_return errors::Error::New("the rows ran out of luck");
                       });
  });
  app.Get("/throws", [&probe](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_return c.Stream("text/plain; charset=utf-8",
                       [keep = Sentinel(probe)](web::BodyWriter& out) -> async::Task<web::MaybeError> {
                         (void)co_await out.Write("first\n");
                         throw std::runtime_error("producer exploded");
                       });
  });
  app.Get("/plain", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString("plain"); });
}

class WebStream : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(Options());
    StreamRoutes(*app_, probe_);
    auto bound = app_->Bind("127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().Text());
    port_ = *bound;
    thread_ = std::thread([this] { (void)app_->Serve(); });
  }
  void TearDown() override {
    (void)app_->Shutdown(10s);
    thread_.join();
  }
  virtual web::Options Options() const { return web::Options{.workerThreads = 2, .ioThreads = 2}; }

  Probe probe_;
  std::optional<web::App> app_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A write timeout far shorter than the whole body takes.
class WebStreamShortWriteTimeout : public WebStream {
 protected:
  web::Options Options() const override {
    return web::Options{.workerThreads = 2, .ioThreads = 2, .writeTimeout = std::chrono::milliseconds(300)};
  }
};

TEST_F(WebStream, ChunkedBodyReadByPythonsHttpClient) {
  // http.client decodes the chunks itself and refuses a body without its last chunk.
  const std::string script = R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
conn.request("GET", "/rows")
r = conn.getresponse()
body = r.read().decode()
want = "".join("row %d\n" % i for i in range(int(sys.argv[2])))
print(r.status, r.chunked, r.getheader("Content-Length"), r.getheader("Content-Type"), r.getheader("X-Kind"), body == want)
conn.request("GET", "/plain")
print(conn.getresponse().read().decode())
)";
  const auto result = testsupport::RunCommand({"python3", "-c", script, std::to_string(port_), std::to_string(kRows)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "200 True None text/plain; charset=utf-8 rows True\nplain\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return probe_.capturesAlive == 0; }));
}

TEST_F(WebStream, Http10GetsTheBodyUntilTheClose) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /rows HTTP/1.0\r\n\r\n"));
  auto reply = client.ReadResponse();  // read until the close
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->HasHeader("Content-Length"));
  EXPECT_FALSE(reply->HasHeader("Transfer-Encoding"));
  EXPECT_EQ(reply->Header("Connection"), "close");
  const std::string want = AllRows();
  EXPECT_TRUE(reply->body == want) << reply->body.size() << " bytes against " << want.size();
}

TEST_F(WebStream, HeadGetsTheHeadAndNeverRunsTheProducer) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(BuildRequest("HEAD", "/rows")));
  auto head = client.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("X-Kind"), "rows");
  EXPECT_TRUE(head->body.empty());
  // The connection goes on, and nothing of a body arrives before the next reply.
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/plain")));
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "plain");
  EXPECT_FALSE(probe_.ran);
  EXPECT_EQ(probe_.capturesAlive, 0);
}

TEST_F(WebStream, APipelinedRequestAfterAStreamedReplyGetsItsReply) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/rows") + BuildRequest("GET", "/plain") + BuildRequest("GET", "/rows")));
  for (const char* want : {"rows", "plain", "rows"}) {
    auto reply = client.ReadResponse();
    ASSERT_TRUE(reply) << want;
    EXPECT_EQ(reply->status, 200);
    if (std::string(want) == "plain") {
      EXPECT_EQ(reply->body, "plain");
    } else {
      EXPECT_EQ(reply->Header("Transfer-Encoding"), "chunked");
      EXPECT_TRUE(reply->body == AllRows());
    }
  }
}

TEST_F(WebStream, AClientThatStopsReadingHoldsTheProducerBack) {
  HttpClient client(port_, 60s);
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/flood")));
  // Wait until the producer stands still: the socket buffers are full.
  std::size_t last = 0;
  int still = 0;
  ASSERT_TRUE(testsupport::Eventually([&] {
    const std::size_t now = probe_.produced;
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
    return still >= 20;
  }));
  EXPECT_LT(probe_.produced.load(), 16U * 1024 * 1024) << "the producer ran ahead of the socket";
  // Once read, the whole body arrives.
  auto reply = client.ReadResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), kSlab * kSlabs);
  EXPECT_EQ(probe_.produced.load(), kSlab * kSlabs);
}

TEST_F(WebStream, AClientThatLeavesEndsTheProducerAndItsCaptures) {
  {
    HttpClient client(port_);
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/flood")));
    ASSERT_FALSE(client.WaitClosed(10s));  // the body has begun
    client.Abandon();                      // unread bytes: the kernel resets the connection
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return probe_.refused && probe_.capturesAlive == 0; }));
  EXPECT_LT(probe_.produced.load(), kSlab * kSlabs);
  // The server goes on.
  auto reply = testsupport::Fetch(port_, "GET", "/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "plain");
}

TEST_F(WebStream, AFailureHalfWayCutsTheBodyShortAndCloses) {
  for (const char* path : {"/fails", "/throws"}) {
    // No whole reply: the last chunk never comes, the connection closes, and the request
    // pipelined behind it gets no reply. Read raw, since the tests' strict client rightly fails
    // a test on a cut body.
    const std::string raw = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(sys.argv[2].encode())
got = b""
while True:
    piece = s.recv(65536)
    if not piece:
        break
    got += piece
print(got.startswith(b"HTTP/1.1 200 "), got.endswith(b"\r\n0\r\n\r\n"), got.count(b"HTTP/1.1 "))
)";
    const auto cut = testsupport::RunCommand(
        {"python3", "-c", raw, std::to_string(port_), BuildRequest("GET", path) + BuildRequest("GET", "/plain")});
    ASSERT_EQ(cut.status, 0) << cut.output;
    EXPECT_EQ(cut.output, "True False 1\n") << path;
    const std::string script = R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
conn.request("GET", sys.argv[2])
r = conn.getresponse()
try:
    r.read()
    print("complete")
except http.client.IncompleteRead as e:
    print("incomplete", r.status, len(e.partial) > 0)
)";
    const auto result = testsupport::RunCommand({"python3", "-c", script, std::to_string(port_), path});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "incomplete 200 True\n") << path;
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return probe_.capturesAlive == 0; }));
}

TEST_F(WebStreamShortWriteTimeout, AReaderThatKeepsReadingGetsTheWholeBody) {
  // About 64 MiB read in pieces with pauses between them: the read takes seconds, far longer than
  // the write timeout, but the socket keeps taking bytes.
  const std::string script = R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /flood HTTP/1.0\r\n\r\n")
got = 0
while True:
    piece = s.recv(1 << 18)
    if not piece:
        break
    got += len(piece)
    time.sleep(0.005)
print(got)
)";
  const auto result = testsupport::RunCommand({"python3", "-c", script, std::to_string(port_)});
  ASSERT_EQ(result.status, 0) << result.output;
  const std::size_t got = std::stoull(result.output);
  EXPECT_GT(got, kSlab * kSlabs);  // the head and the whole body
  EXPECT_LT(got, kSlab * kSlabs + 1024);
  EXPECT_FALSE(probe_.refused);
}

TEST_F(WebStreamShortWriteTimeout, AReaderThatStopsIsCutOff) {
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/flood")));
  ASSERT_FALSE(client.WaitClosed(10s));  // the body has begun; then nothing more is read
  ASSERT_TRUE(testsupport::Eventually([&] { return probe_.refused && probe_.capturesAlive == 0; }));
  EXPECT_LT(probe_.produced.load(), kSlab * kSlabs);
}

}  // namespace
