#pragma once

// One client connection on its io thread: a reader that parses requests into a queue, a writer
// that runs the chain of each and writes its reply, and a watchdog for the timeouts.

#include "ctx_state.h"
#include "io_support.h"
#include "job.h"
#include "request_reader.h"
#include "server_state.h"

#include <errors/error.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace web::detail {

constexpr std::size_t kReadChunk = 16 * 1024;

// A request waiting for its turn on its connection, or the layer's refusal of one.
struct Item {
  Request request;
  std::optional<errors::Error> rejection;
  bool keepAlive = false;
  bool head = false;
  unsigned version = 11;
  ActiveToken token;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::State& server, tcp::socket socket);

  ~Connection() { server_.Deregister(this); }

  void Start();

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  // On the connection's context: no new requests; an idle connection closes now, a busy one
  // after its current reply.
  void OnShutdown();

  // On the connection's context. While a job may still send on the socket it is only shut
  // down; the writer closes it once it has the job back.
  void Close();

  // For tearing down a server whose io threads have stopped: a job sent quietly and never
  // collected holds the writer, which holds this connection.
  void DropJob();

 private:
  bool JobOwnsSocket() const;

  // Resumes the writer now when its job was sent quietly; otherwise asks the job to resume it
  // when done. Called whenever the connection needs its writer: a new request, the end of
  // reading, a shutdown, a close, the watchdog.
  void Collect();

  bool Idle() const { return queue_.empty() && !processing_ && !writing_; }

  // Moving the deadline later leaves the watchdog's timer alone (it looks again when it fires);
  // only an earlier deadline re-arms it.
  void SetDeadline(Clock::time_point when);
  void SetDeadlineAfter(std::chrono::milliseconds span) { SetDeadline(Clock::now() + span); }

  static void Notify(net::steady_timer& timer) { timer.cancel(); }

  static net::awaitable<void> Wait(net::steady_timer& timer);

  // Closes the connection when the current deadline passes. Deadlines: idleTimeout while
  // waiting for a request, readTimeout once one has begun, writeTimeout while writing, none
  // while a handler runs.
  net::awaitable<void> Watchdog(std::shared_ptr<Connection> self);

  // One line for a connection given up because something threw: who, and what was thrown (never
  // the request's bytes).
  void LogFailure(const std::exception_ptr& failure) const;

  net::awaitable<void> ReadLoop(std::shared_ptr<Connection> self);

  void Push(Item item);

  void PushRejection(const http::request<http::string_body>& partial, bool headerDone, Refusal refusal);

  // Read-ahead stops at maxPipelined requests, or earlier once the queued bodies are large.
  bool QueueFull(std::size_t maxPipelined) const;

  net::awaitable<void> ReadRequests();

  // Appends what the socket has to the buffer, never past its cap; false when the client went
  // away or the connection was closed.
  net::awaitable<bool> ReadMore();

  // Parses one request from the buffer, reading more as needed. The parse runs here rather than
  // in Beast's read operations, so that whatever the parser throws stays in this coroutine.
  net::awaitable<ReadOutcome> ReadRequest(RequestReader& reader);

  // Runs the job's chain as a coroutine on this io thread and resumes once it is done.
  net::awaitable<void> RunJob(std::shared_ptr<Job> job);

  net::awaitable<void> WriteLoop(std::shared_ptr<Connection> self);

  net::awaitable<void> WriteReplies();

  // What the job's own send left over.
  net::awaitable<bool> WriteRest(const Job& job);

  net::awaitable<bool> WriteReply(const Reply& reply, bool headOnly, unsigned version, bool keepAlive);

  // A streamed reply (stream_reply.cpp): the head, then what the job's producer writes. False
  // when the connection cannot go on; *keepAlive false when it must close after the body.
  net::awaitable<bool> WriteStream(Job& job, bool* keepAlive);
  friend class StreamWriter;

  // Ends the connection. When the reader has stopped, our side is shut for sending and unread
  // input is drained for a moment, so the client sees the last reply rather than a reset.
  net::awaitable<void> Finish();

  Server::State& server_;
  tcp::socket socket_;
  std::shared_ptr<Job> job_;  // the request whose chain runs, until its writer has it back
  std::string remoteIp_;
  std::string peer_;  // address and port, for the log
  beast::flat_buffer buffer_;
  std::size_t queuedBytes_ = 0;  // the bodies of the requests in queue_
  std::deque<Item> queue_;
  net::steady_timer readerWake_;
  net::steady_timer writerWake_;
  net::steady_timer watchdog_;
  Clock::time_point deadline_;
  Clock::time_point armed_ = Clock::time_point::min();  // the watchdog timer's expiry once armed
  bool closed_ = false;
  bool stopReading_ = false;
  bool readingDone_ = false;
  bool requestBegun_ = false;
  bool processing_ = false;
  bool writing_ = false;
};

}  // namespace web::detail
