#pragma once

// One request between its connection's reader and writer: the chain runs as a coroutine on the
// connection's io thread, and the reply is sent from there.

#include "app_core.h"
#include "ctx_state.h"
#include "io_support.h"
#include "server_state.h"

#include <async/task.h>
#include <errors/error.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace web::detail {

// What the chain's coroutine runs. A reply held in memory is sent as soon as the chain is done,
// with a non-blocking send that nearly always takes it whole, without waking the connection's
// writer; whatever the socket does not take is left to the writer. Shared between the connection
// and the coroutine so that either may go first.
struct Job {
  // Who resumes the connection's writer: the job posts it (kWanted: the connection waits for the
  // job; or the reply needs the writer), or, after a whole keep-alive reply was sent, the
  // connection resumes it itself when it next needs it (kDoneQuietly; see Connection::Collect).
  // That saves a trip through the writer once per request.
  enum Phase : int { kRunning, kWanted, kDoneQuietly, kResumed };

  const AppCore* core = nullptr;
  Server::State* server = nullptr;
  Request request;
  std::optional<errors::Error> rejection;
  bool keepAliveAsked = false;
  bool headOnly = false;
  unsigned version = 11;
  int fd = -1;  // the connection's socket; its io thread closes it only once the job is back
  ActiveToken token;
  std::move_only_function<void()> resume;  // the writer's continuation
  std::optional<net::executor_work_guard<net::any_io_executor>> work;
  std::atomic<int> phase{kRunning};

  Reply reply;
  std::string requestId;  // for the log lines of a streamed body, written after the chain
  // Filled when the job sent the reply itself.
  bool sentByJob = false;
  bool keepAlive = false;  // as written in the head
  bool sendFailed = false;
  std::string head;
  std::string_view body;  // the part of the reply after the head, into `reply`
  std::size_t sent = 0;   // bytes of head and body on the socket
  Clock::time_point doneAt;

  std::size_t Total() const { return head.size() + body.size(); }

  // The chain (or, for a refused request, the error handler alone), then the reply.
  async::Task<void> Execute();

 private:
  void Complete();
  void Fail();
  void Send();
};

}  // namespace web::detail
