// The request path end to end: each input is sent as raw bytes on a fresh loopback connection to
// a real server (the real connection code, router, middleware and error handler), the write side
// is shut down and the reply is read to EOF. A reply that never ends is a finding, as is any
// sanitizer report in the server's threads.

#include "config/config.h"
#include "delivery/middleware/auth.h"
#include "delivery/middleware/cors.h"
#include "delivery/middleware/recover.h"
#include "delivery/middleware/request_log.h"
#include "delivery/web/error_handler.h"
#include "delivery/web/general/health.h"
#include "delivery/web/general/swagger.h"
#include "delivery/web/metrics_listener.h"
#include "file_tree.h"
#include "service/authService/auth.h"
#include "service/emailService/service.h"

#include <web/app.h>
#include <web/bind.h>
#include <web/ctx.h>
#include <web/static.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kReplyTimeoutSeconds = 10;

config::Config& Cfg() {
  static config::Config cfg = [] {
    config::Config c;
    c.App.Name = "kelvra-fuzz";
    c.App.Version = "0";
    c.Auth.JWTSecret = "fuzzing-secret-of-thirty-two-bytes!!";
    c.Auth.JWTExpiration = 900;
    return c;
  }();
  return cfg;
}

void AddRoutes(web::App& app, const std::string& files) {
  namespace mw = delivery::middleware;
  app.Use(mw::Recover());
  app.Use(mw::RequestLog(app, {.output = [](std::string_view) {}, .colors = false}));
  app.Use(mw::CORSMiddleware());

  delivery::web::general::InitHealth(app, Cfg());
  delivery::web::general::InitSwagger(app);

  auto api = app.Group("/api/v1");
  api.Post("/echo", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    auto bound = web::BindBody(c);
    if (!bound) co_return bound.error();
    co_return c.JSON(*bound);
  });
  api.Get("/query", [](web::Ctx& c) -> async::Task<web::MaybeError> {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, value] : c.Queries()) out[name] = value;
    out["cookie"] = c.Cookie("lang_id");
    co_return c.JSON(out);
  });
  api.Get("/throw", [](web::Ctx&) -> async::Task<web::MaybeError> { throw std::runtime_error("handler threw"); });
  auto restricted = api.Group("/restricted");
  // No database: a valid token fails at the customer lookup, everything else is refused first.
  restricted.Use(mw::AuthMiddleware(service::authService::AuthService(
      db::RepoHandle(nullptr), Cfg().Auth, Cfg().App, service::emailService::EmailService(Cfg().Email))));
  restricted.Get("/me", [](web::Ctx& c) -> async::Task<web::MaybeError> { co_return c.SendString("me"); });

  app.Static("/files", files);
  web::StaticOptions deepLinks;
  deepLinks.cacheControl = "no-cache";
  app.Static("/", files, deepLinks);
}

std::uint16_t StartServer() {
  // Request ids and the metrics hook on, as the server runs them.
  static web::App app(web::Options{.errorHandler = delivery::web::customErrorHandler,
                                   .workerThreads = 2,
                                   .ioThreads = 2,
                                   .requestIdHeader = "X-Request-ID",
                                   .onReply = delivery::web::RequestCounter({.Port = 1})});
  static const fuzz::FileTree kTree = fuzz::MakeFileTree();
  AddRoutes(app, kTree.root);
  auto port = app.Bind("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "bind: %s\n", port.error().Text().c_str());
    std::abort();
  }
  std::thread([] { (void)app.Serve(); }).detach();
  return *port;
}

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  timeval timeout{.tv_sec = kReplyTimeoutSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // libFuzzer's own signals may interrupt connect, which then goes on by itself.
  pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
  int error = errno;
  if (error == EINTR) {
    while (::poll(&writable, 1, kReplyTimeoutSeconds * 1000) < 0 && errno == EINTR) {
    }
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0 && (writable.revents & POLLOUT)) return fd;
  }
  std::fprintf(stderr, "connect: %s\n", std::strerror(error));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint16_t kPort = StartServer();
  const int fd = Connect(kPort);
  // The server may refuse and close before it has read everything: a failed send is an answer.
  // So is a send that times out while the server, its pipeline full, waits for us to read.
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char reply[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fprintf(stderr, "no end of reply within %d s\n", kReplyTimeoutSeconds);
      std::abort();
    }
    break;  // EOF or reset
  }
  // A reset rather than a FIN: thousands of connections a second would otherwise fill the
  // loopback's ports with TIME_WAIT.
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return 0;
}
