#pragma once

// The HTTP/1.1 server: listener, connections, the worker pool for blocking work, graceful shutdown.
// Asio and Beast stay in the units behind this header (and reason.cpp).

#include "app_core.h"

#include <web/handler.h>

#include <errors/error.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace web::detail {

class Server {
 public:
  Server(const AppCore& core, unsigned ioThreads, unsigned workerThreads);
  // Must not run while requests are still running (see Busy); waits for Serve to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  errors::Result<std::uint16_t> Bind(std::string_view host, std::uint16_t port);
  std::uint16_t Port() const;
  MaybeError Serve();
  MaybeError Shutdown(std::chrono::milliseconds timeout);

  // Whether Serve is running.
  bool Serving() const;
  // Whether any worker still runs (or has queued) blocking work of a request.
  bool Busy() const;
  // Lets busy worker threads go on alone; the Server must then be leaked, never destroyed.
  void AbandonWorkers();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace web::detail
