// A streamed reply: the head and the producer's body, written with back-pressure from a task on
// the connection's io thread.

#include "connection.h"
#include "reply_head.h"

#include <async/ambient.h>
#include <async/loop.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace web::detail {

namespace {

// Gathered writes go out in chunks of about this size: the per-chunk framing and the trip to the
// socket then cost little per row, and memory per stream stays this small.
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

class StreamWriter final : public BodyWriter {
 public:
  StreamWriter(Connection& conn, bool chunked, std::string head)
      : conn_(conn), chunked_(chunked), head_(std::move(head)) {
    data_.reserve(kChunkSize);
  }

  async::Task<bool> Write(std::string_view bytes) override {
    if (gone_) co_return false;
    data_.append(bytes);
    if (data_.size() < kChunkSize) co_return true;
    // g++ 12 miscompiles a co_await inside a condition with &&: a statement of its own.
    const bool flushed = co_await Flush(false);
    co_return flushed;
  }

  // What is gathered, then the end of the body.
  async::Task<bool> End() {
    if (gone_) co_return false;
    const bool flushed = co_await Flush(true);
    co_return flushed;
  }

  // What is gathered, without the end: the client sees the body cut short.
  async::Task<void> Cut() {
    if (gone_ || (head_.empty() && data_.empty())) co_return;
    (void)co_await Flush(false);
  }

  bool Gone() const { return gone_; }

 private:
  // Waits until the socket took every buffer. Each piece the socket takes moves the write
  // deadline on, so that a slow reader is given time as long as it reads.
  class WriteAll {
   public:
    WriteAll(Connection& conn, std::array<net::const_buffer, 5> buffers) : conn_(conn), buffers_(buffers) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      carry_.Take();
      const auto timeout = conn_.server_.core.options.writeTimeout;
      conn_.SetDeadlineAfter(timeout);
      net::async_write(
          conn_.socket_, buffers_,
          [this, timeout](const beast::error_code& ec, std::size_t) -> std::size_t {
            if (ec) return 0;
            conn_.SetDeadlineAfter(timeout);
            return kChunkSize;
          },
          [this, h](const beast::error_code& ec, std::size_t) {
            ec_ = ec;
            conn_.SetDeadline(Clock::time_point::max());
            carry_.Resume(h);
          });
    }
    bool await_resume() const noexcept { return !ec_; }

   private:
    Connection& conn_;
    std::array<net::const_buffer, 5> buffers_;
    beast::error_code ec_;
    async::detail::AmbientCarry carry_;
  };

  async::Task<bool> Flush(bool last) {
    if (conn_.closed_) {
      gone_ = true;
      co_return false;
    }
    std::string sizeLine;
    std::array<net::const_buffer, 5> buffers{net::buffer(head_)};
    std::size_t n = 1;
    if (!data_.empty()) {
      if (chunked_) {
        sizeLine = fmt::format("{:x}\r\n", data_.size());
        buffers[n++] = net::buffer(sizeLine);
      }
      buffers[n++] = net::buffer(data_);
      if (chunked_) buffers[n++] = net::buffer(kCrLf);
    }
    if (last && chunked_) buffers[n++] = net::buffer(kLastChunk);
    const bool ok = co_await WriteAll(conn_, buffers);
    head_.clear();
    data_.clear();
    if (!ok) gone_ = true;
    co_return ok;
  }

  Connection& conn_;
  bool chunked_;
  std::string head_;  // until it is written, with the first chunk
  std::string data_;
  bool gone_ = false;
};

namespace {

struct StreamOutcome {
  MaybeError failure;
  bool ended = false;  // the whole body went out
};

async::Task<void> Produce(Job& job, StreamWriter& writer, StreamOutcome& out) {
  const proclog::RequestScope scope(job.requestId);
  try {
    out.failure = co_await job.reply.stream(writer);
  } catch (const std::exception& e) {
    out.failure = errors::Error::New(e.what());
  } catch (...) {
    out.failure = errors::Error::New("unknown exception");
  }
  if (out.failure) {
    proclog::Error("web: a streamed reply failed; its body is cut short", {{"error", out.failure->Text()}});
    co_await writer.Cut();
  } else if (!writer.Gone()) {
    out.ended = co_await writer.End();
  }
  // The producer's captures (an export's slot) go once its last byte is written or the client
  // has gone.
  job.reply.stream = nullptr;
}

}  // namespace

net::awaitable<bool> Connection::WriteStream(Job& job, bool* keepAlive) {
  const bool chunked = job.version >= 11;
  // Without chunks only the close marks the end of the body.
  if (!chunked) *keepAlive = false;
  const int status = job.reply.status.value_or(200);
  std::string head = FormatStreamHead(job.reply, chunked, *keepAlive, job.version);
  if (job.headOnly || BodylessStatus(status)) {
    job.reply.stream = nullptr;
    beast::error_code ec;
    SetDeadlineAfter(server_.core.options.writeTimeout);
    co_await net::async_write(socket_, net::buffer(head), net::redirect_error(kUseAwaitable, ec));
    SetDeadline(Clock::time_point::max());
    co_return !ec;
  }
  StreamWriter writer(*this, chunked, std::move(head));
  StreamOutcome out;
  auto initiation = [&](auto handler) {
    auto work = net::make_work_guard(net::get_associated_executor(handler));
    async::StartHere(Produce(job, writer, out),
                     [handler = std::move(handler), work = std::move(work)](const std::exception_ptr&) mutable {
                       net::post(work.get_executor(), std::move(handler));
                     });
  };
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(std::move(initiation), kUseAwaitable);
  if (!out.ended) *keepAlive = false;
  co_return out.ended;
}

}  // namespace web::detail
