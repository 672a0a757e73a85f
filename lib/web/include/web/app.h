#pragma once

// The web application: the route table, the HTTP/1.1 server and its lifecycle.
//
//   web::App app(web::Options{.errorHandler = myErrorHandler});
//   app.Use(recover, requestLog);
//   auto api = app.Group("/api/v1");
//   api.Get("/langs", getLanguages);
//   auto err = app.Listen("0.0.0.0", 3000);  // blocks until Shutdown
//
// Threads: io threads do the socket I/O (each connection stays on one io thread), and the chain
// of a request runs there as one coroutine (see handler.h); it hands its in-memory reply to the
// socket with one non-blocking send and leaves whatever the socket does not take, and large
// files, to the connection's writer. Work that blocks (bcrypt, a blocking client) goes to the
// worker threads through async::Blocking. Routes must all be registered before Bind/Listen.
// Bind starts the worker threads and Serve the io threads; they inherit the calling thread's
// signal mask, so a process that waits for signals with sigwait blocks them before calling
// either. Large files (over 1 MiB) are read from disk in chunks by the io threads while they are
// sent.

#include <web/exchange.h>
#include <web/handler.h>
#include <web/router.h>

#include <errors/error.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct Options {
  // Largest request body accepted; a larger one is answered 413 "Request Entity Too Large"
  // through the error handler (the chain does not run) and the connection is closed.
  std::size_t bodyLimit = 4 * 1024 * 1024;
  // Largest request head (request line and headers, and the trailer of a chunked body counts
  // too); over it: 431 "Request Header Fields Too Large" through the error handler, and the
  // connection is closed. A connection buffers at most this and a few KiB more.
  std::size_t headerLimit = 16 * 1024;
  // Empty: App::DefaultErrorHandler.
  ErrorHandler errorHandler{};
  // Threads for the work a handler hands to async::Blocking; 0: four per core (at least 4).
  unsigned workerThreads = 0;
  // Threads that run the requests and their socket I/O; 0: one per core.
  unsigned ioThreads = 0;
  // How long a connection may stay silent while no request of it is in progress (a new
  // connection, or keep-alive between requests) before it is closed.
  std::chrono::milliseconds idleTimeout{30'000};
  // How long a client may take to send one whole request once it has begun.
  std::chrono::milliseconds readTimeout{30'000};
  // How long writing one reply may take.
  std::chrono::milliseconds writeTimeout{30'000};
  // Requests read ahead on one connection while an earlier one is still being answered; replies
  // always go out in request order. At least 1.
  std::size_t maxPipelined = 8;
  // Client connections open at once; a connection past it is closed as soon as it is accepted
  // (logged at most once a second). Never more than the process's file limit allows, less a
  // reserve of descriptors for everything else. 0: as many as the file limit allows.
  std::size_t maxConnections = 10'000;
  // When not empty, the name of the request-id header ("X-Request-ID"): each request keeps the id
  // its client sent under it when that is acceptable (see request_id.h) or gets a new one; every
  // reply made through a Ctx carries it under the same name, refusals of the layer included, and
  // the process log tags the error entries written while the request runs with it.
  std::string requestIdHeader{};
  // Called once for every reply made through a Ctx, when it is final (error handler and the
  // last-resort 500 included), on the thread that ran the chain (the connection's io thread),
  // with the time the chain took.
  // Must be quick and must not throw.
  std::function<void(const Ctx&, std::chrono::nanoseconds)> onReply{};
};

class App : public Router {
 public:
  explicit App(Options options = {});
  // Shuts down (waiting at most 10 s) if still serving, then releases everything. When requests
  // were still running after a failed shutdown, their threads are left to finish on their own.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The route table in registration order, middleware layers included.
  std::vector<RouteInfo> Routes() const;

  // Opens the IPv4 listener on host:port (port 0: an ephemeral port). Returns the bound port, or
  // an error (bad address, address in use, ...). Call once.
  errors::Result<std::uint16_t> Bind(std::string_view host, std::uint16_t port);
  // The port bound by Bind, 0 before.
  std::uint16_t Port() const;
  // Serves connections on the bound listener until Shutdown; blocks the calling thread. Returns
  // std::nullopt after a shutdown, an error when nothing was bound.
  MaybeError Serve();
  // Bind then Serve.
  MaybeError Listen(std::string_view host, std::uint16_t port);

  // Graceful shutdown, callable from any thread while Serve blocks (or before): stops accepting,
  // closes idle keep-alive connections, lets running requests finish (their replies carry
  // Connection: close) and makes Serve return. Returns an error when requests were still running
  // at the end of `timeout`; Serve returns all the same.
  MaybeError Shutdown(std::chrono::milliseconds timeout);

  // Runs one request through the chain without a network, exactly as the server would (body
  // limit, error handler and last-resort 500 included), and waits for its reply. The chain runs
  // on a loop of the application's own. A streamed body is gathered whole.
  Response Dispatch(Request request);

  // The error handler used when none is given: the error's HttpStatus() (500 when 0) and its
  // text as a plain-text body.
  static MaybeError DefaultErrorHandler(Ctx& c, const errors::Error& err);

  struct Impl;

 private:
  Impl* impl_;  // owned; deliberately released without delete after a failed shutdown
};

}  // namespace web
