/*
 * Turns the bytes of one socket into queued requests for the writer. ReadRequests waits for room
 * in the queue, parses one request from the buffer, checks its target and pushes it, then starts
 * over. Bytes left after one request stay in the buffer and begin the next. A request that is
 * refused is queued too, so its reply keeps its place behind earlier ones, and reading ends there.
 * Other coroutines run while this one waits, so closed_ is tested again afterwards.
 */
#include "connection.h"

#include "text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <string_view>

namespace web::detail {

namespace {

constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
// Read-ahead stops while the queued requests' bodies take this much.
constexpr std::size_t kReadAheadBytes = 1024 * 1024;

bool ExpectsContinue(const http::request<http::string_body>& message) {
  const auto expect = message[http::field::expect];
  return EqualsIgnoreCase(Trim(std::string_view(expect.data(), expect.size())), "100-continue");
}

// Origin form, absolute form, or "*" for OPTIONS; anything else is a bad request.
bool AcceptableTarget(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) return true;
  if (target == "*") return method == "OPTIONS";
  const std::string lower = ToLowerAscii(target.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

net::awaitable<void> Connection::ReadLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
  bool failed = false;
  try {
    co_await ReadRequests();
  } catch (...) {
    LogFailure(std::current_exception());
    failed = true;
  }
  // Set before the writer is woken: its wait loop tests this flag, and with an empty queue it
  // would otherwise go back to sleep for good.
  readingDone_ = true;
  requestBegun_ = false;
  if (failed) Close();
  Collect();
  Notify(writerWake_);
}

void Connection::Push(Item item) {
  // The size has to be added before the move empties the item. The writer subtracts the same body
  // size when it takes the item out, which keeps the sum equal to what is queued.
  queuedBytes_ += item.request.body.size();
  queue_.push_back(std::move(item));
  Collect();
  Notify(writerWake_);
}

// Queues a refusal in the form of a request, so that the error handler has something to look at.
// keepAlive keeps its default of false, which makes this the connection's last reply. Without a
// usable head the method is empty and the target is "/".
void Connection::PushRejection(const http::request<http::string_body>& partial, bool headerDone, Refusal refusal) {
  Item item;
  item.token = ActiveToken(&server_);
  item.rejection = errors::Error::Http(refusal.status, std::string(refusal.text));
  item.request.remoteIp = remoteIp_;
  if (headerDone) {
    item.request.method = std::string(partial.method_string());
    item.request.target = std::string(partial.target());
    item.head = partial.method() == http::verb::head;
    for (const auto& field : partial) {
      item.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  } else {
    item.request.method.clear();
    item.request.target = "/";
  }
  Push(std::move(item));
}

bool Connection::QueueFull(std::size_t maxPipelined) const {
  // The test comes before a request is read, so the byte limit can be passed by one body: with
  // 1000 KiB queued another request is still read whole, and reading stops after it.
  return queue_.size() >= maxPipelined || (!queue_.empty() && queuedBytes_ >= kReadAheadBytes);
}

net::awaitable<void> Connection::ReadRequests() {
  const Options& options = server_.core.options;
  // A setting of 0 would make even an empty queue count as full, and the reader would never read.
  const std::size_t maxPipelined = std::max<std::size_t>(1, options.maxPipelined);
  for (;;) {
    while (!closed_ && !stopReading_ && QueueFull(maxPipelined)) co_await Wait(readerWake_);
    if (closed_ || stopReading_) co_return;
    // A client that sends requests back to back may have left the next one here already; waiting
    // for the socket then could stall on bytes that never come.
    if (buffer_.size() == 0) {
      if (!co_await ReadMore()) co_return;
      if (closed_ || stopReading_) co_return;
    }
    Collect();  // so that Idle() below knows whether the last reply is out
    requestBegun_ = true;
    // If an earlier request is still being answered, the deadline belongs to the writer. It sees
    // requestBegun_ after its reply and sets the read timeout itself.
    if (Idle()) SetDeadlineAfter(options.readTimeout);

    RequestReader reader(options);
    const ReadOutcome outcome = co_await ReadRequest(reader);
    requestBegun_ = false;
    if (closed_ || outcome == ReadOutcome::kGone) co_return;
    if (outcome == ReadOutcome::kRefused) {
      // A Content-Length over the body limit stops the parser inside the head, but after the
      // request line: what it read so far (the request id, if sent before) still counts.
      const bool headRead = reader.parser.is_header_done() || reader.refusal.status == kBodyTooLarge.status;
      PushRejection(reader.parser.get(), headRead, reader.refusal);
      co_return;
    }

    auto message = reader.parser.release();
    if (!AcceptableTarget(std::string_view(message.method_string().data(), message.method_string().size()),
                          std::string_view(message.target().data(), message.target().size()))) {
      // Passing false keeps the unacceptable target and the headers out of the item.
      PushRejection(message, false, kBadRequest);
      co_return;
    }
    Item item;
    item.token = ActiveToken(&server_);
    item.keepAlive = reader.keepAlive;
    item.head = message.method() == http::verb::head;
    item.version = message.version();
    item.request.method = std::string(message.method_string());
    item.request.target = std::string(message.target());
    item.request.remoteIp = remoteIp_;
    item.request.headers.reserve(std::min<std::size_t>(reader.headerFields, 32));
    // Trailer fields are not merged into the header section: a proxy in front would not have.
    std::size_t index = 0;
    for (const auto& field : message) {
      if (index++ == reader.headerFields) break;
      item.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    item.request.body = std::move(message.body());
    const bool keepAlive = item.keepAlive;
    Push(std::move(item));
    // The client asked for no further reply, so reading ends here even if more bytes are buffered.
    if (!keepAlive) co_return;
  }
}

net::awaitable<bool> Connection::ReadMore() {
  const std::size_t room = buffer_.max_size() - buffer_.size();
  // Asking the socket for zero bytes would succeed at once with nothing, and ReadRequest would
  // spin without progress.
  if (room == 0) co_return false;
  beast::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(buffer_.prepare(std::min(kReadChunk, room)),
                                                         net::redirect_error(kUseAwaitable, ec));
  if (ec) co_return false;
  buffer_.commit(n);
  co_return true;
}

net::awaitable<ReadOutcome> Connection::ReadRequest(RequestReader& reader) {
  auto& parser = reader.parser;
  for (;;) {
    if (buffer_.size() > 0) {
      const bool headDoneBefore = parser.is_header_done();
      beast::error_code ec;
      // The parser reports how much it used, and only that much is dropped; the rest waits for the
      // next round or the next request. need_more is no failure, just a call for more bytes.
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!headDoneBefore) reader.headBytes += used;
      if (ec == http::error::need_more) ec = {};
      if (ec) co_return reader.Refuse(RefusalFor(ec));
      if (!headDoneBefore && parser.is_header_done()) {
        if (const int status = reader.OnHead()) {
          co_return reader.Refuse(status == 501 ? kNotImplemented : kBadRequest);
        }
        if (!parser.is_done()) {
          // Sent only when no other reply is queued or under way, since the writer's bytes and
          // these would mix on the socket. writing_ marks the socket as busy until the line is
          // out.
          if (ExpectsContinue(parser.get()) && Idle()) {
            writing_ = true;
            beast::error_code writeEc;
            co_await net::async_write(socket_, net::buffer(k100Continue.data(), k100Continue.size()),
                                      net::redirect_error(kUseAwaitable, writeEc));
            writing_ = false;
            if (writeEc || closed_) co_return ReadOutcome::kGone;
          }
          continue;  // the body, from what is buffered already
        }
      }
      if (parser.is_done()) {
        if (reader.TrailerTooLarge()) co_return reader.Refuse(kHeadTooLarge);
        co_return ReadOutcome::kRequest;
      }
      if (const auto refusal = reader.Overlong(buffer_)) co_return reader.Refuse(*refusal);
    }
    if (!co_await ReadMore() || closed_) co_return ReadOutcome::kGone;
  }
}

}  // namespace web::detail
