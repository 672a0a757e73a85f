#include <utility>  // before Asio on g++ 12

#include "server.h"

#include "chain.h"
#include "ctx_state.h"
#include "file_cache.h"
#include "http_date.h"
#include "request_head.h"
#include "text.h"
#include "worker_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <proclog/proclog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
// After the last reply of a connection, unread input is drained for a moment so that closing
// does not reset the connection before the client has read the reply (a 413 in particular).
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
constexpr std::string_view k100Continue = "HTTP/1.1 100 Continue\r\n\r\n";
// A connection's read buffer holds at most a request head (or a chunk line, or a trailer) and
// this much more.
constexpr std::size_t kBufferMargin = 4 * 1024;
// Chunk extensions carry nothing we use: a request may have this many bytes of them in all.
constexpr std::size_t kChunkExtensionLimit = 4 * 1024;
// A chunk-size line: the size in hex, the extensions, a little white space.
constexpr std::size_t kChunkLineLimit = kChunkExtensionLimit + 64;
// Read-ahead stops while the queued requests' bodies take this much.
constexpr std::size_t kReadAheadBytes = 1024 * 1024;
// Descriptors kept for everything but client connections (listener, database, files, logs).
constexpr rlim_t kReservedDescriptors = 256;
// Repeated failures (the connection limit, accept errors) are logged at most this often.
constexpr std::chrono::seconds kLogInterval{1};

const auto kUseAwaitable = net::use_awaitable;

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Completion of a spawned coroutine: a failure is logged, never rethrown into the io loop.
auto LogEscaped(std::string what) {
  return [what = std::move(what)](const std::exception_ptr& failure) {
    if (failure) proclog::Error("web: " + what + " failed", {{"error", ExceptionText(failure)}});
  };
}

// Runs an io_context until it stops. Whatever a handler throws is logged and the loop goes on:
// one connection's failure must not end the process.
void RunIoLoop(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      proclog::Error("web: io thread caught an exception", {{"error", ExceptionText(std::current_exception())}});
    }
  }
}

// How many connections may be open at once: the configured number, within the file limit. The soft
// limit is raised first, up to the hard one, as far as the configured number needs: many systems
// start services with a soft limit of 1024 that would silently cap the server far below it.
std::size_t ConnectionLimit(std::size_t configured) {
  std::size_t limit = configured == 0 ? std::numeric_limits<std::size_t>::max() : configured;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const rlim_t wanted = configured == 0 || configured > files.rlim_max - kReservedDescriptors
                              ? files.rlim_max
                              : static_cast<rlim_t>(configured) + kReservedDescriptors;
    if (wanted > files.rlim_cur) {
      rlimit raised = files;
      raised.rlim_cur = wanted;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur != 0) {
    const rlim_t reserve = std::min(kReservedDescriptors, files.rlim_cur / 2);
    limit = std::min<std::size_t>(limit, std::max<rlim_t>(1, files.rlim_cur - reserve));
  }
  return limit;
}

// A refusal of the layer's own: the status and the error text the error handler gets.
struct Refusal {
  int status;
  std::string_view text;
};
constexpr Refusal kBadRequest{400, "Bad Request"};
constexpr Refusal kBodyTooLarge{413, "Request Entity Too Large"};
constexpr Refusal kHeadTooLarge{431, "Request Header Fields Too Large"};
constexpr Refusal kNotImplemented{501, "Not Implemented"};

Refusal RefusalFor(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return kBodyTooLarge;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return kHeadTooLarge;
  return kBadRequest;
}

enum class ReadOutcome { kRequest, kRefused, kGone };

// Counts the chunk extensions of one request, which the parser hands over line by line.
struct ExtensionCounter {
  std::size_t total = 0;
  void operator()(std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
    total += extensions.size();
    if (total > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
  }
};

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// One request being read: the parser, and what the checks on it need to know.
struct RequestReader {
  explicit RequestReader(const Options& options) : header_limit(options.header_limit) {
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(options.body_limit);
    // Stop after the head, so that its framing is checked before any of the body is read.
    parser.eager(false);
    parser.on_chunk_header(extensions);
  }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  ReadOutcome Refuse(Refusal r) {
    refusal = r;
    return ReadOutcome::kRefused;
  }

  // Once the head is parsed: 0, or the status to refuse the request with.
  int OnHead() {
    const auto& message = parser.get();
    RequestHead head;
    head.version = message.version();
    for (const auto& field : message) {
      ++header_fields;
      if (field.name() == http::field::transfer_encoding) {
        head.transfer_encodings.push_back(View(field.value()));
      } else if (field.name() == http::field::content_length) {
        head.has_content_length = true;
      } else if (field.name() == http::field::host) {
        head.hosts.push_back(View(field.value()));
      }
    }
    keep_alive = message.keep_alive();
    // Usually one read brings the whole request: take all of the body that is buffered at once.
    parser.eager(true);
    return HeadRefusal(head);
  }

  // Trailer fields count toward the head limit.
  bool TrailerTooLarge() const {
    std::size_t bytes = head_bytes;
    std::size_t index = 0;
    for (const auto& field : parser.get()) {
      if (index++ >= header_fields) bytes += field.name_string().size() + field.value().size() + 4;
    }
    return bytes > header_limit;
  }

  // For bytes buffered and not taken by the parser: the refusal when they can never become an
  // acceptable request (a head past the limit, a chunk line past the extension allowance, a
  // trailer past the head limit).
  std::optional<Refusal> Overlong(const beast::flat_buffer& buffer) const {
    const std::size_t buffered = buffer.size();
    if (!parser.is_header_done()) {
      if (head_bytes + buffered > header_limit) return kHeadTooLarge;
      return std::nullopt;
    }
    if (!parser.chunked()) {
      if (buffered >= buffer.max_size()) return kBadRequest;
      return std::nullopt;
    }
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffered);
    if (data.starts_with("\r\n")) data.remove_prefix(2);  // the end of the previous chunk's data
    const std::size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) {
      if (data.size() > kChunkLineLimit) return kBadRequest;
      return std::nullopt;
    }
    // The parser takes a whole chunk line at once, so a complete line left here is the last
    // chunk's, and what follows it is the trailer.
    if (head_bytes + (data.size() - eol - 2) > header_limit) return kHeadTooLarge;
    return std::nullopt;
  }

  const std::size_t header_limit;
  ExtensionCounter extensions;  // before the parser, which refers to it
  http::request_parser<http::string_body> parser;
  std::size_t head_bytes = 0;     // the request line and header fields
  std::size_t header_fields = 0;  // fields of the head; any after them came in the trailer
  bool keep_alive = false;
  Refusal refusal = kBadRequest;
};

}  // namespace

class Connection;

// Each io thread runs an io_context of its own, and each connection lives on one of them, so a
// connection's handlers never race and need no strand, and no io thread wakes another for I/O.
// The listener lives on the first context and hands connections out in turn.
struct Server::State {
  State(const AppCore& c, unsigned io_count, unsigned workers)
      : core(c), pool(std::make_unique<WorkerPool>(workers)) {
    const unsigned count = std::max(1u, io_count);
    ios.reserve(count);
    for (unsigned i = 0; i < count; ++i) ios.push_back(std::make_unique<net::io_context>(1));
    acceptor.emplace(*ios.front());
  }

  net::io_context& Listener() { return *ios.front(); }
  void StopAll() {
    for (auto& context : ios) context->stop();
  }

  void BeginRequest() { active.fetch_add(1); }
  // Only the last request matters, and only to a shutdown waiting for it (it sets shutting_down
  // before it reads active, so one of the two sides sees the other).
  void EndRequest() {
    if (active.fetch_sub(1) == 1 && shutting_down.load()) {
      { std::lock_guard lock(mutex); }
      cv.notify_all();
    }
  }
  void Register(const std::shared_ptr<Connection>& connection);
  void Deregister(Connection* connection);
  std::vector<std::shared_ptr<Connection>> Connections();
  std::size_t OpenConnections();
  net::awaitable<void> AcceptLoop();
  // Closes the listener and tells every connection; on the listener's thread.
  void BeginShutdown();
  // For failures that may repeat many times a second: whether to log this one.
  static bool TimeToLog(Clock::time_point& last);

  const AppCore& core;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::size_t> active{0};  // requests received and not yet answered

  std::mutex mutex;  // guards the fields below and the waits on cv
  std::condition_variable cv;
  bool bound = false;
  bool serving = false;
  bool served = false;
  bool shutdown_begun = false;
  // Tasks of the shutdown that must still run on an io thread: the listener's round, then each
  // connection's notice.
  std::size_t pending_posts = 0;
  std::uint16_t port = 0;

  std::mutex registry_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> registry;

  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<net::io_context>> ios;
  // Keep the contexts other than the listener's running while no connection uses them, until
  // the shutdown has told every connection (a context that ran out of work would never run what
  // is posted to it later).
  std::vector<net::executor_work_guard<net::io_context::executor_type>> idle_guards;
  std::size_t connection_limit = std::numeric_limits<std::size_t>::max();
  // On the listener's thread:
  std::size_t next_io = 0;
  std::size_t refused_since_log = 0;
  Clock::time_point last_limit_log{};
  Clock::time_point last_accept_log{};
  std::optional<tcp::acceptor> acceptor;
};

namespace {

// Counts one request as running from its arrival until its reply is written (or dropped).
class ActiveToken {
 public:
  ActiveToken() = default;
  explicit ActiveToken(Server::State* server) : server_(server) { server_->BeginRequest(); }
  ActiveToken(ActiveToken&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
  ActiveToken& operator=(ActiveToken&& other) noexcept {
    if (this != &other) {
      Release();
      server_ = std::exchange(other.server_, nullptr);
    }
    return *this;
  }
  ~ActiveToken() { Release(); }
  void Release() {
    if (server_) std::exchange(server_, nullptr)->EndRequest();
  }

 private:
  Server::State* server_ = nullptr;
};

// A request waiting for its turn on its connection, or the layer's refusal of one.
struct Item {
  Request request;
  std::optional<errors::Error> rejection;
  bool keep_alive = false;
  bool head = false;
  unsigned version = 11;
  ActiveToken token;
};

bool BodylessStatus(int status) { return status < 200 || status == 204 || status == 304; }

// The Date header's text changes once a second; each io thread keeps the current one.
std::string_view CurrentHttpDate() {
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cached_second) {
    cached = FormatHttpDate(now);
    cached_second = second;
  }
  return cached;
}

std::string FormatHead(const Reply& reply, std::uint64_t body_size, bool keep_alive, unsigned version) {
  const int status = reply.status.value_or(200);
  std::string head;
  std::size_t want = 128;
  for (const auto& [name, value] : reply.headers) want += name.size() + value.size() + 4;
  head.reserve(want);
  fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  bool has_date = false;
  for (const auto& [name, value] : reply.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
    has_date = has_date || EqualsIgnoreCase(name, "Date");
  }
  if (!has_date) {
    head += "Date: ";
    head += CurrentHttpDate();
    head += "\r\n";
  }
  if (!BodylessStatus(status)) fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", body_size);
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// What a worker runs. A reply held in memory is also sent by the worker, with a non-blocking send
// that nearly always takes it whole, so the reply leaves without a trip through the io thread;
// whatever the socket does not take is left to the io thread. Shared between the connection and
// the worker so that either may go first.
struct Job {
  // Who resumes the connection's writer: the worker posts it (kWanted: the connection waits for
  // the job; or the reply needs the io thread), or, after a whole keep-alive reply was sent, the
  // connection resumes it itself when it next needs it (kDoneQuietly; see Connection::Collect).
  // That saves waking the io thread once per request.
  enum Phase : int { kRunning, kWanted, kDoneQuietly, kResumed };

  const AppCore* core = nullptr;
  Server::State* server = nullptr;
  Request request;
  std::optional<errors::Error> rejection;
  bool keep_alive_asked = false;
  bool head_only = false;
  unsigned version = 11;
  int fd = -1;  // the connection's socket; its io thread closes it only once the job is back
  ActiveToken token;
  std::move_only_function<void()> resume;  // the writer's continuation
  std::optional<net::executor_work_guard<net::any_io_executor>> work;
  std::atomic<int> phase{kRunning};

  Reply reply;
  // Filled when the worker sent the reply (sent_by_worker).
  bool sent_by_worker = false;
  bool keep_alive = false;  // as written in the head
  bool send_failed = false;
  std::string head;
  std::string_view body;  // the part of the reply after the head, into `reply`
  std::size_t sent = 0;   // bytes of head and body on the socket
  Clock::time_point done_at;

  std::size_t Total() const { return head.size() + body.size(); }

  void Execute() {
    Run();
    if (!reply.file || reply.file->data) Send();
    const auto executor = work->get_executor();
    if (sent_by_worker && !send_failed && sent == Total() && keep_alive) {
      token.Release();
      int expected = kRunning;
      if (phase.compare_exchange_strong(expected, kDoneQuietly)) {
        work.reset();
        return;
      }
    }
    phase.store(kResumed);
    net::post(executor, std::move(resume));
    work.reset();
  }

 private:
  void Run() {
    try {
      Ctx c(*core, std::move(request));
      if (rejection) {
        RunRejection(c, *rejection);
      } else {
        RunChain(c);
      }
      reply = std::move(c.State().reply);
    } catch (...) {
      reply = Reply{};
      reply.status = 500;
      reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      reply.body = "Internal Server Error";
    }
  }

  void Send() {
    const int status = reply.status.value_or(200);
    const std::string& whole = reply.file ? *reply.file->data : reply.body;
    keep_alive = keep_alive_asked && !rejection && !server->shutting_down.load();
    head = FormatHead(reply, reply.file ? reply.file->size : whole.size(), keep_alive, version);
    if (!head_only && !BodylessStatus(status)) body = whole;
    sent_by_worker = true;
    while (sent < Total()) {
      iovec parts[2];
      int count = 0;
      if (sent < head.size()) {
        parts[count++] = {head.data() + sent, head.size() - sent};
        if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
      } else {
        const std::size_t skip = sent - head.size();
        parts[count++] = {const_cast<char*>(body.data()) + skip, body.size() - skip};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
      const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) send_failed = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    done_at = Clock::now();
  }
};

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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::State& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), reader_wake_(socket_.get_executor()),
        writer_wake_(socket_.get_executor()), watchdog_(socket_.get_executor()) {
    beast::error_code ec;
    const auto remote = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = remote.address().to_string();
      peer_ = fmt::format("{}:{}", remote_ip_, remote.port());
    }
    const std::size_t head = server_.core.options.header_limit;
    buffer_.max_size(head + std::min(kBufferMargin, std::numeric_limits<std::size_t>::max() - head));
  }

  ~Connection() { server_.Deregister(this); }

  void Start() {
    deadline_ = Clock::now() + server_.core.options.idle_timeout;
    const auto ex = socket_.get_executor();
    net::co_spawn(ex, Watchdog(shared_from_this()), LogEscaped("connection watchdog"));
    net::co_spawn(ex, ReadLoop(shared_from_this()), LogEscaped("connection reader"));
    net::co_spawn(ex, WriteLoop(shared_from_this()), LogEscaped("connection writer"));
  }

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  // On the connection's context: no new requests; an idle connection closes now, a busy one
  // after its current reply.
  void OnShutdown() {
    stop_reading_ = true;
    Notify(reader_wake_);
    Collect();
    if (Idle()) Close();
  }

  // On the connection's context. While a worker may still send on the socket it is only shut
  // down; the writer closes it once it has the job back.
  void Close() {
    beast::error_code ec;
    if (!closed_) {
      closed_ = true;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      watchdog_.cancel();
      reader_wake_.cancel();
      writer_wake_.cancel();
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (!WorkerOwnsSocket() && socket_.is_open()) socket_.close(ec);
    Collect();
  }

  // For tearing down a server whose io threads have stopped: a job sent quietly and never
  // collected holds the writer, which holds this connection.
  void DropJob() {
    if (!job_) return;
    auto resume = std::move(job_->resume);
    job_.reset();
  }

 private:
  bool WorkerOwnsSocket() const {
    if (!job_) return false;
    const int phase = job_->phase.load();
    return phase == Job::kRunning || phase == Job::kWanted;
  }

  // Resumes the writer now when its job was sent quietly; otherwise asks the worker to resume it
  // when done. Called whenever the connection needs its writer: a new request, the end of
  // reading, a shutdown, a close, the watchdog.
  void Collect() {
    if (!job_) return;
    int expected = Job::kRunning;
    if (job_->phase.compare_exchange_strong(expected, Job::kWanted)) return;
    if (expected == Job::kDoneQuietly && job_->phase.compare_exchange_strong(expected, Job::kResumed)) {
      net::dispatch(socket_.get_executor(), std::move(job_->resume));
    }
  }

  bool Idle() const { return queue_.empty() && !processing_ && !writing_; }

  // Moving the deadline later leaves the watchdog's timer alone (it looks again when it fires);
  // only an earlier deadline re-arms it.
  void SetDeadline(Clock::time_point when) {
    deadline_ = when;
    if (when < armed_) watchdog_.cancel();
  }
  void SetDeadlineAfter(std::chrono::milliseconds span) { SetDeadline(Clock::now() + span); }

  static void Notify(net::steady_timer& timer) { timer.cancel(); }

  static net::awaitable<void> Wait(net::steady_timer& timer) {
    timer.expires_at(Clock::time_point::max());
    beast::error_code ec;
    co_await timer.async_wait(net::redirect_error(kUseAwaitable, ec));
  }

  // Closes the connection when the current deadline passes. Deadlines: idle_timeout while
  // waiting for a request, read_timeout once one has begun, write_timeout while writing, none
  // while a handler runs.
  net::awaitable<void> Watchdog([[maybe_unused]] std::shared_ptr<Connection> self) {
    const Options& options = server_.core.options;
    // With no deadline (a handler runs) the timer still fires now and then, so that the deadline
    // set afterwards is never earlier than the armed time and needs no re-arming.
    const auto recheck = std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(1), std::min({options.idle_timeout, options.read_timeout, options.write_timeout}));
    beast::error_code ec;
    try {
      while (!closed_) {
        armed_ = deadline_ == Clock::time_point::max() ? Clock::now() + recheck : deadline_;
        watchdog_.expires_at(armed_);
        co_await watchdog_.async_wait(net::redirect_error(kUseAwaitable, ec));
        if (closed_) break;
        Collect();  // a reply sent quietly starts the idle deadline
        if (closed_) break;
        if (Clock::now() >= deadline_) {
          Close();
          break;
        }
      }
    } catch (...) {
      LogFailure(std::current_exception());
      Close();
    }
  }

  // One line for a connection given up because something threw: who, and what was thrown (never
  // the request's bytes).
  void LogFailure(const std::exception_ptr& failure) const {
    proclog::Error("web: connection closed after an exception",
                   {{"peer", peer_}, {"error", ExceptionText(failure)}});
  }

  net::awaitable<void> ReadLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
    bool failed = false;
    try {
      co_await ReadRequests();
    } catch (...) {
      LogFailure(std::current_exception());
      failed = true;
    }
    reading_done_ = true;
    request_begun_ = false;
    if (failed) Close();
    Collect();
    Notify(writer_wake_);
  }

  void Push(Item item) {
    queued_bytes_ += item.request.body.size();
    queue_.push_back(std::move(item));
    Collect();
    Notify(writer_wake_);
  }

  void PushRejection(const http::request<http::string_body>& partial, bool header_done, Refusal refusal) {
    Item item;
    item.token = ActiveToken(&server_);
    item.rejection = errors::Error::Http(refusal.status, std::string(refusal.text));
    item.request.remote_ip = remote_ip_;
    if (header_done) {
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

  // Read-ahead stops at max_pipelined requests, or earlier once the queued bodies are large.
  bool QueueFull(std::size_t max_pipelined) const {
    return queue_.size() >= max_pipelined || (!queue_.empty() && queued_bytes_ >= kReadAheadBytes);
  }

  net::awaitable<void> ReadRequests() {
    const Options& options = server_.core.options;
    const std::size_t max_pipelined = std::max<std::size_t>(1, options.max_pipelined);
    for (;;) {
      while (!closed_ && !stop_reading_ && QueueFull(max_pipelined)) co_await Wait(reader_wake_);
      if (closed_ || stop_reading_) co_return;
      if (buffer_.size() == 0) {
        if (!co_await ReadMore()) co_return;
        if (closed_ || stop_reading_) co_return;
      }
      Collect();  // so that Idle() below knows whether the last reply is out
      request_begun_ = true;
      if (Idle()) SetDeadlineAfter(options.read_timeout);

      RequestReader reader(options);
      const ReadOutcome outcome = co_await ReadRequest(reader);
      request_begun_ = false;
      if (closed_ || outcome == ReadOutcome::kGone) co_return;
      if (outcome == ReadOutcome::kRefused) {
        PushRejection(reader.parser.get(), reader.parser.is_header_done(), reader.refusal);
        co_return;
      }

      auto message = reader.parser.release();
      if (!AcceptableTarget(std::string_view(message.method_string().data(), message.method_string().size()),
                            std::string_view(message.target().data(), message.target().size()))) {
        PushRejection(message, false, kBadRequest);
        co_return;
      }
      Item item;
      item.token = ActiveToken(&server_);
      item.keep_alive = reader.keep_alive;
      item.head = message.method() == http::verb::head;
      item.version = message.version();
      item.request.method = std::string(message.method_string());
      item.request.target = std::string(message.target());
      item.request.remote_ip = remote_ip_;
      item.request.headers.reserve(std::min<std::size_t>(reader.header_fields, 32));
      // Trailer fields are not merged into the header section: a proxy in front would not have.
      std::size_t index = 0;
      for (const auto& field : message) {
        if (index++ == reader.header_fields) break;
        item.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      item.request.body = std::move(message.body());
      const bool keep_alive = item.keep_alive;
      Push(std::move(item));
      if (!keep_alive) co_return;
    }
  }

  // Appends what the socket has to the buffer, never past its cap; false when the client went
  // away or the connection was closed.
  net::awaitable<bool> ReadMore() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) co_return false;
    beast::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(buffer_.prepare(std::min(kReadChunk, room)),
                                                           net::redirect_error(kUseAwaitable, ec));
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // Parses one request from the buffer, reading more as needed. The parse runs here rather than
  // in Beast's read operations, so that whatever the parser throws stays in this coroutine.
  net::awaitable<ReadOutcome> ReadRequest(RequestReader& reader) {
    auto& parser = reader.parser;
    for (;;) {
      if (buffer_.size() > 0) {
        const bool head_done_before = parser.is_header_done();
        beast::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (!head_done_before) reader.head_bytes += used;
        if (ec == http::error::need_more) ec = {};
        if (ec) co_return reader.Refuse(RefusalFor(ec));
        if (!head_done_before && parser.is_header_done()) {
          if (const int status = reader.OnHead()) {
            co_return reader.Refuse(status == 501 ? kNotImplemented : kBadRequest);
          }
          if (!parser.is_done()) {
            if (ExpectsContinue(parser.get()) && Idle()) {
              writing_ = true;
              beast::error_code write_ec;
              co_await net::async_write(socket_, net::buffer(k100Continue.data(), k100Continue.size()),
                                        net::redirect_error(kUseAwaitable, write_ec));
              writing_ = false;
              if (write_ec || closed_) co_return ReadOutcome::kGone;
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

  // Runs the job on a worker, or here when the application lets this request run on its io
  // thread, and resumes on this connection's context.
  net::awaitable<void> RunJob(std::shared_ptr<Job> job) {
    const auto& here = server_.core.on_io_thread;
    const bool on_io_thread = !job->rejection && here && here(job->request);
    auto initiation = [this, job, on_io_thread](auto handler) {
      job->work.emplace(net::make_work_guard(net::get_associated_executor(handler)));
      job->resume = std::move(handler);
      if (on_io_thread) {
        job->Execute();
      } else {
        server_.pool->Post([job] { job->Execute(); });
      }
    };
    co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(std::move(initiation), kUseAwaitable);
  }

  net::awaitable<void> WriteLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
    try {
      co_await WriteReplies();
      co_await Finish();
    } catch (...) {
      LogFailure(std::current_exception());
    }
    Close();
  }

  net::awaitable<void> WriteReplies() {
    const Options& options = server_.core.options;
    for (;;) {
      while (!closed_ && queue_.empty() && !reading_done_) co_await Wait(writer_wake_);
      if (closed_ || queue_.empty()) co_return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.request.body.size();
      Notify(reader_wake_);

      processing_ = true;
      SetDeadline(Clock::time_point::max());
      auto job = std::make_shared<Job>();
      job->core = &server_.core;
      job->server = &server_;
      job->request = std::move(item.request);
      job->rejection = std::move(item.rejection);
      job->keep_alive_asked = item.keep_alive;
      job->head_only = item.head;
      job->version = item.version;
      job->fd = socket_.native_handle();
      job->token = std::move(item.token);
      // The writer is needed again at once: no quiet finish.
      if (!queue_.empty() || reading_done_ || stop_reading_) job->phase.store(Job::kWanted);
      job_ = job;
      co_await RunJob(job);
      job_.reset();
      processing_ = false;
      if (closed_) co_return;

      bool keep_alive = false;
      bool written = false;
      Clock::time_point finished;
      if (job->sent_by_worker) {
        keep_alive = job->keep_alive;
        written = !job->send_failed;
        finished = job->done_at;
        if (written && job->sent < job->Total()) {
          writing_ = true;
          SetDeadlineAfter(options.write_timeout);
          written = co_await WriteRest(*job);
          writing_ = false;
          finished = Clock::now();
        }
      } else {
        keep_alive = job->keep_alive_asked && !job->rejection && !server_.shutting_down.load();
        writing_ = true;
        SetDeadlineAfter(options.write_timeout);
        written = co_await WriteReply(job->reply, job->head_only, job->version, keep_alive);
        writing_ = false;
        finished = Clock::now();
      }
      job->token.Release();
      if (!written || !keep_alive || closed_) co_return;
      if (Idle()) SetDeadline(finished + (request_begun_ ? options.read_timeout : options.idle_timeout));
    }
  }

  // What the worker's send left over.
  net::awaitable<bool> WriteRest(const Job& job) {
    std::array<net::const_buffer, 2> buffers;
    if (job.sent < job.head.size()) {
      buffers = {net::buffer(job.head.data() + job.sent, job.head.size() - job.sent),
                 net::buffer(job.body.data(), job.body.size())};
    } else {
      const std::size_t skip = job.sent - job.head.size();
      buffers = {net::buffer(job.body.data() + skip, job.body.size() - skip), net::const_buffer()};
    }
    beast::error_code ec;
    co_await net::async_write(socket_, buffers, net::redirect_error(kUseAwaitable, ec));
    co_return !ec;
  }

  net::awaitable<bool> WriteReply(const Reply& reply, bool head_only, unsigned version, bool keep_alive) {
    const int status = reply.status.value_or(200);
    const bool send_body = !head_only && !BodylessStatus(status);
    const CachedFile* file = reply.file.get();
    const std::uint64_t size = file ? file->size : reply.body.size();
    const std::string head = FormatHead(reply, size, keep_alive, version);
    beast::error_code ec;
    if (!send_body || size == 0) {
      co_await net::async_write(socket_, net::buffer(head), net::redirect_error(kUseAwaitable, ec));
      co_return !ec;
    }
    if (!file || file->data) {
      const std::string& body = file ? *file->data : reply.body;
      const std::array<net::const_buffer, 2> buffers = {net::buffer(head), net::buffer(body)};
      co_await net::async_write(socket_, buffers, net::redirect_error(kUseAwaitable, ec));
      co_return !ec;
    }
    co_await net::async_write(socket_, net::buffer(head), net::redirect_error(kUseAwaitable, ec));
    if (ec) co_return false;
    std::vector<char> chunk(kFileChunk);
    std::uint64_t offset = 0;
    while (offset < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset));
      const ssize_t n = ::pread(file->fd, chunk.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;  // the file shrank: the promised length cannot be kept
      co_await net::async_write(socket_, net::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                net::redirect_error(kUseAwaitable, ec));
      if (ec) co_return false;
      offset += static_cast<std::uint64_t>(n);
    }
    co_return true;
  }

  // Ends the connection. When the reader has stopped, our side is shut for sending and unread
  // input is drained for a moment, so the client sees the last reply rather than a reset.
  net::awaitable<void> Finish() {
    if (closed_ || !reading_done_) co_return;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    SetDeadlineAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    std::vector<char> sink(kReadChunk);
    std::size_t drained = 0;
    while (!closed_ && drained < kLingerBytes) {
      const std::size_t n =
          co_await socket_.async_read_some(net::buffer(sink), net::redirect_error(kUseAwaitable, ec));
      if (ec) break;
      drained += n;
    }
  }

  Server::State& server_;
  tcp::socket socket_;
  std::shared_ptr<Job> job_;  // the request at a worker, until its writer has it back
  std::string remote_ip_;
  std::string peer_;  // address and port, for the log
  beast::flat_buffer buffer_;
  std::size_t queued_bytes_ = 0;  // the bodies of the requests in queue_
  std::deque<Item> queue_;
  net::steady_timer reader_wake_;
  net::steady_timer writer_wake_;
  net::steady_timer watchdog_;
  Clock::time_point deadline_;
  Clock::time_point armed_ = Clock::time_point::min();  // the watchdog timer's expiry once armed
  bool closed_ = false;
  bool stop_reading_ = false;
  bool reading_done_ = false;
  bool request_begun_ = false;
  bool processing_ = false;
  bool writing_ = false;
};

void Server::State::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(registry_mutex);
  registry.emplace(connection.get(), connection);
}

void Server::State::Deregister(Connection* connection) {
  std::lock_guard lock(registry_mutex);
  registry.erase(connection);
}

std::vector<std::shared_ptr<Connection>> Server::State::Connections() {
  std::lock_guard lock(registry_mutex);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(registry.size());
  for (auto& [raw, weak] : registry) {
    if (auto strong = weak.lock()) out.push_back(std::move(strong));
  }
  return out;
}

std::size_t Server::State::OpenConnections() {
  std::lock_guard lock(registry_mutex);
  return registry.size();
}

bool Server::State::TimeToLog(Clock::time_point& last) {
  const auto now = Clock::now();
  if (last != Clock::time_point{} && now - last < kLogInterval) return false;
  last = now;
  return true;
}

// Ends only at shutdown. Nothing that goes wrong with one connection stops it: a failed accept
// (out of descriptors, say) pauses it briefly, so that it neither spins nor gives up.
net::awaitable<void> Server::State::AcceptLoop() {
  // While descriptors run out the loop makes nothing new: the timer and the socket that failed
  // to be accepted are used again.
  net::steady_timer pause(co_await net::this_coro::executor);
  std::optional<tcp::socket> next;
  for (;;) {
    beast::error_code ec;
    try {
      if (!next) {
        next.emplace(*ios[next_io]);
        next_io = (next_io + 1) % ios.size();
      }
      co_await acceptor->async_accept(*next, net::redirect_error(kUseAwaitable, ec));
      if (shutting_down.load() || !acceptor->is_open() || ec == net::error::operation_aborted) co_return;
      if (!ec) {
        tcp::socket socket = std::move(*next);
        next.reset();
        if (OpenConnections() >= connection_limit) {
          ++refused_since_log;
          if (TimeToLog(last_limit_log)) {
            proclog::Error("web: connection limit reached, closing new connections",
                           {{"limit", std::to_string(connection_limit)},
                            {"closed", std::to_string(std::exchange(refused_since_log, 0))}});
          }
          continue;  // the socket closes here
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        Register(connection);
        connection->Start();
        continue;
      }
      if (ec == net::error::connection_aborted) continue;  // the client gave up before accept
      if (TimeToLog(last_accept_log)) proclog::Error("web: accept failed", {{"error", ec.message()}});
    } catch (...) {
      if (TimeToLog(last_accept_log)) {
        proclog::Error("web: accepting a connection failed", {{"error", ExceptionText(std::current_exception())}});
      }
    }
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(net::redirect_error(kUseAwaitable, ec));
  }
}

Server::Server(const AppCore& core, unsigned io_threads, unsigned worker_threads)
    : state_(std::make_unique<State>(core, io_threads, worker_threads)) {}

Server::~Server() {
  {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [this] { return !state_->serving; });
  }
  state_->pool.reset();  // joins the workers; none is busy here
  for (const auto& connection : state_->Connections()) connection->DropJob();
  state_->acceptor.reset();
  state_->idle_guards.clear();
  // Destroying the io_contexts destroys the suspended connection coroutines while everything
  // they refer to still exists. The listener's goes first: a pending accept holds a socket of
  // another context.
  for (auto& context : state_->ios) context.reset();
}

errors::Result<std::uint16_t> Server::Bind(std::string_view host, std::uint16_t port) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.bound) return errors::Fail(errors::Error::New("web: already listening"));
  }
  const std::string address_text = fmt::format("{}:{}", host, port);
  beast::error_code ec;
  net::ip::address_v4 address;
  if (host.empty()) {
    address = net::ip::address_v4::any();
  } else {
    address = net::ip::make_address_v4(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(s.Listener());
      const auto results = resolver.resolve(tcp::v4(), std::string(host), std::to_string(port), ec);
      if (ec || results.empty()) {
        return errors::Fail(errors::Error::New(
            fmt::format("listen tcp4 {}: {}", address_text, ec ? ec.message() : "no IPv4 address")));
      }
      address = results.begin()->endpoint().address().to_v4();
    }
  }
  const tcp::endpoint endpoint(address, port);
  const auto fail = [&](std::string_view step) {
    beast::error_code ignored;
    s.acceptor->close(ignored);
    return errors::Fail(errors::Error::New(fmt::format("listen tcp4 {}: {}: {}", address_text, step, ec.message())));
  };
  s.acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  s.acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const auto local = s.acceptor->local_endpoint(ec);
  if (ec) return fail("getsockname");
  std::lock_guard lock(s.mutex);
  s.bound = true;
  s.port = local.port();
  return s.port;
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

MaybeError Server::Serve() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.bound) return errors::Error::New("web: Serve called before a successful Bind");
    if (s.served) return errors::Error::New("web: Serve called twice");
    s.served = true;
    if (s.shutting_down.load()) return std::nullopt;
    s.serving = true;
  }
  s.connection_limit = ConnectionLimit(s.core.options.max_connections);
  for (std::size_t i = 1; i < s.ios.size(); ++i) s.idle_guards.push_back(net::make_work_guard(*s.ios[i]));
  net::co_spawn(s.Listener(), s.AcceptLoop(), LogEscaped("accept loop"));
  std::vector<std::thread> threads;
  threads.reserve(s.ios.size() - 1);
  for (std::size_t i = 1; i < s.ios.size(); ++i) threads.emplace_back([&s, i] { RunIoLoop(*s.ios[i]); });
  RunIoLoop(s.Listener());
  for (auto& thread : threads) thread.join();
  {
    std::lock_guard lock(s.mutex);
    s.serving = false;
  }
  s.cv.notify_all();
  return std::nullopt;
}

void Server::State::BeginShutdown() {
  beast::error_code ec;
  acceptor->close(ec);
  // Here, after the close, the accept loop registers no more connections: none is missed.
  const auto connections = Connections();
  {
    std::lock_guard lock(mutex);
    pending_posts += connections.size();
  }
  for (const auto& connection : connections) {
    net::post(connection->Executor(), [this, connection] {
      connection->OnShutdown();
      {
        std::lock_guard lock(mutex);
        --pending_posts;
      }
      cv.notify_all();
    });
  }
  // Every context has its notices queued: now they may stop once their connections are done.
  idle_guards.clear();
  {
    std::lock_guard lock(mutex);
    --pending_posts;
  }
  cv.notify_all();
}

MaybeError Server::Shutdown(std::chrono::milliseconds timeout) {
  auto& s = *state_;
  const auto deadline = Clock::now() + timeout;
  s.shutting_down.store(true);
  {
    std::lock_guard lock(s.mutex);
    if (!s.serving) {
      beast::error_code ec;
      if (!s.served) s.acceptor->close(ec);
      return std::nullopt;
    }
    // The listener's context runs until its acceptor closes, so this round always runs; a second
    // Shutdown only waits.
    if (!std::exchange(s.shutdown_begun, true)) {
      ++s.pending_posts;
      net::post(s.Listener(), [&s] { s.BeginShutdown(); });
    }
  }
  std::unique_lock lock(s.mutex);
  const bool drained =
      s.cv.wait_until(lock, deadline, [&s] { return s.pending_posts == 0 && s.active.load() == 0; });
  if (!drained) {
    const std::size_t running = s.active.load();
    lock.unlock();
    s.StopAll();
    return errors::Error::New(
        fmt::format("shutdown: deadline exceeded with {} request{} still running", running, running == 1 ? "" : "s"));
  }
  lock.unlock();
  // Every request is answered; whatever is still open (a connection lingering after its last
  // reply) can go now. A context that has stopped has no connection left to close.
  for (const auto& connection : s.Connections()) {
    net::post(connection->Executor(), [connection] { connection->Close(); });
  }
  lock.lock();
  if (!s.cv.wait_until(lock, deadline + std::chrono::seconds(1), [&s] { return !s.serving; })) {
    s.StopAll();
  }
  return std::nullopt;
}

bool Server::Serving() const {
  std::lock_guard lock(state_->mutex);
  return state_->serving;
}

bool Server::Busy() const { return state_->pool && state_->pool->Pending() > 0; }

void Server::AbandonWorkers() {
  if (state_->pool) state_->pool->Abandon();
}

}  // namespace web::detail
