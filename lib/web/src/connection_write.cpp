/*
 * The writing half of a connection. It takes queued requests one at a time, so pipelined replies
 * leave in the order the requests came. For each it runs the chain as a job, then finishes what
 * the job sent itself, lets a stream producer write, or writes the reply from memory or from a
 * file. The loop ends when a write fails, the connection may not be kept alive, or reading is done
 * and the queue is empty; then the socket is drained and closed.
 */
#include "connection.h"

#include "file_cache.h"
#include "reply_head.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace web::detail {

namespace {

// The most one sendfile(2) call sends; between calls the loop serves its other connections.
constexpr std::size_t kFileChunk = 1024 * 1024;
// After the last reply of a connection, unread input is drained for a moment so that closing
// does not reset the connection before the client has read the reply (a 413 in particular).
constexpr std::chrono::seconds kLingerTime{2};
// A second bound beside the time: a client that sends fast is cut off at 16 MiB even before the
// two seconds are over.
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

}  // namespace

net::awaitable<void> Connection::RunJob(std::shared_ptr<Job> job) {
  // The chain suspends rather than blocks, so it runs here, on this connection's io thread.
  auto initiation = [job](auto handler) {
    // The executor is read from the handler before the handler is moved away, and the guard keeps
    // that executor's context from running out of work while the chain is suspended. resume is
    // stored before the chain starts, so it is there however soon the job ends.
    job->work.emplace(net::make_work_guard(net::get_associated_executor(handler)));
    job->resume = std::move(handler);
    async::StartHere(job->Execute());
  };
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(std::move(initiation), kUseAwaitable);
}

net::awaitable<void> Connection::WriteLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
  try {
    co_await WriteReplies();
    co_await Finish();
  } catch (...) {
    LogFailure(std::current_exception());
  }
  // Reached after a normal end and after an exception alike. If an earlier Close only shut the
  // socket down because a job still owned it, this call can close it.
  Close();
}

net::awaitable<void> Connection::WriteReplies() {
  const Options& options = server_.core.options;
  for (;;) {
    while (!closed_ && queue_.empty() && !readingDone_) co_await Wait(writerWake_);
    // The end of reading alone does not stop the loop: requests already queued are still answered.
    if (closed_ || queue_.empty()) co_return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Must come before the request is moved into the job, which would leave the body's size
    // unknown here. The reader is then woken, since the queue may have room again.
    queuedBytes_ -= item.request.body.size();
    Notify(readerWake_);

    processing_ = true;
    SetDeadline(Clock::time_point::max());
    auto job = std::make_shared<Job>();
    job->core = &server_.core;
    job->server = &server_;
    job->request = std::move(item.request);
    job->rejection = std::move(item.rejection);
    job->keepAliveAsked = item.keepAlive;
    job->headOnly = item.head;
    job->version = item.version;
    job->fd = socket_.native_handle();
    job->token = std::move(item.token);
    // The writer is needed again at once: no quiet finish.
    if (!queue_.empty() || readingDone_ || stopReading_) job->phase.store(Job::kWanted);
    // From here until the reset below, Collect and Close can reach the running job.
    job_ = job;
    co_await RunJob(job);
    job_.reset();
    processing_ = false;
    // Close may have run while the chain was suspended; its reply is then dropped.
    if (closed_) co_return;

    bool keepAlive = false;
    bool written = false;
    Clock::time_point finished;
    if (job->sentByJob) {
      keepAlive = job->keepAlive;
      written = !job->sendFailed;
      finished = job->doneAt;
      // The job's own send may have stopped part way; the remainder is written here under a write
      // deadline.
      if (written && job->sent < job->Total()) {
        writing_ = true;
        SetDeadlineAfter(options.writeTimeout);
        written = co_await WriteRest(*job);
        writing_ = false;
        finished = Clock::now();
      }
    } else if (job->reply.stream) {
      keepAlive = job->keepAliveAsked && !job->rejection && !server_.shuttingDown.load();
      writing_ = true;
      written = co_await WriteStream(*job, &keepAlive);
      writing_ = false;
      finished = Clock::now();
    } else {
      // Settled before the head is formatted, because the head is built from it. A refused
      // request, or a shutdown begun while the handler ran, makes this the last reply.
      keepAlive = job->keepAliveAsked && !job->rejection && !server_.shuttingDown.load();
      writing_ = true;
      // One writeTimeout covers the whole reply; WriteReply does not extend it between the chunks
      // of a file.
      SetDeadlineAfter(options.writeTimeout);
      written = co_await WriteReply(job->reply, job->headOnly, job->version, keepAlive);
      writing_ = false;
      finished = Clock::now();
    }
    job->token.Release();
    if (!written || !keepAlive || closed_) co_return;
    // Counted from the end of the reply, not from now, since a job sent quietly may be collected
    // much later. If the next request has partly arrived, the read timeout applies instead of the
    // idle one.
    if (Idle()) SetDeadline(finished + (requestBegun_ ? options.readTimeout : options.idleTimeout));
  }
}

net::awaitable<bool> Connection::WriteRest(const Job& job) {
  std::array<net::const_buffer, 2> buffers;
  if (job.sent < job.head.size()) {
    buffers = {net::buffer(job.head.data() + job.sent, job.head.size() - job.sent),
               net::buffer(job.body.data(), job.body.size())};
  } else {
    // With a head of 200 bytes, a body of 1000 and 500 sent, skip is 300 and the last 700 bytes of
    // the body go out. With 150 sent, the branch above sends 50 bytes of head and the whole body.
    const std::size_t skip = job.sent - job.head.size();
    buffers = {net::buffer(job.body.data() + skip, job.body.size() - skip), net::const_buffer()};
  }
  beast::error_code ec;
  co_await net::async_write(socket_, buffers, net::redirect_error(kUseAwaitable, ec));
  co_return !ec;
}

net::awaitable<bool> Connection::WriteReply(const Reply& reply, bool headOnly, unsigned version, bool keepAlive) {
  const int status = reply.status.value_or(200);
  const bool sendBody = !headOnly && !BodylessStatus(status);
  const CachedFile* file = reply.file.get();
  // Taken from the whole body even when only the head is sent, so that a HEAD request gets the
  // head formatted for the same size.
  const std::uint64_t size = file ? file->size : reply.body.size();
  const std::string head = FormatHead(reply, size, keepAlive, version);
  beast::error_code ec;
  if (!sendBody || size == 0) {
    co_await net::async_write(socket_, net::buffer(head), net::redirect_error(kUseAwaitable, ec));
    co_return !ec;
  }
  // A file held in memory goes out like a plain body, in one gathered write with its head.
  if (!file || file->data) {
    const std::string& body = file ? *file->data : reply.body;
    const std::array<net::const_buffer, 2> buffers = {net::buffer(head), net::buffer(body)};
    co_await net::async_write(socket_, buffers, net::redirect_error(kUseAwaitable, ec));
    co_return !ec;
  }
  co_await net::async_write(socket_, net::buffer(head), net::redirect_error(kUseAwaitable, ec));
  if (ec) co_return false;
  // The kernel moves the file from its page cache to the socket: no copy through this process.
  socket_.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    // sendfile advances offset itself; a file of 2.5 MiB takes at least three calls, the last
    // asking for 0.5 MiB.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, size - offset));
    const ssize_t n = ::sendfile(socket_.native_handle(), file->fd, &offset, want);
    if (n > 0) {
      co_await net::post(socket_.get_executor(), kUseAwaitable);
      continue;
    }
    if (n == 0) co_return false;  // the file shrank: the promised length cannot be kept
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // The socket's send buffer is full. In the non-blocking mode set above sendfile reports this
    // at once, so only this coroutine waits and not the io thread.
    co_await socket_.async_wait(tcp::socket::wait_write, net::redirect_error(kUseAwaitable, ec));
    if (ec) co_return false;
  }
  co_return true;
}

net::awaitable<void> Connection::Finish() {
  // While the reader is still active it may be reading this socket, so draining is left out.
  if (closed_ || !readingDone_) co_return;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // This deadline is what ends a read that gets nothing: the watchdog closes the socket when it
  // passes.
  SetDeadlineAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  std::vector<char> sink(kReadChunk);
  std::size_t drained = 0;
  while (!closed_ && drained < kLingerBytes) {
    const std::size_t n = co_await socket_.async_read_some(net::buffer(sink), net::redirect_error(kUseAwaitable, ec));
    if (ec) break;
    drained += n;
  }
}

}  // namespace web::detail
