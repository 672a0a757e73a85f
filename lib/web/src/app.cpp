#include <web/app.h>
#include <web/ctx.h>

#include "app_core.h"
#include "chain.h"
#include "ctx_state.h"
#include "file_cache.h"
#include "route_table.h"
#include "server.h"

#include <async/loop.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace web {

struct App::Impl {
  detail::AppCore core;
  detail::FileCache files;
  // Made by Bind, which Listen runs on the serving thread, while Shutdown may come from any other.
  std::mutex serverMutex;
  std::unique_ptr<detail::Server> server;
  bool shutdownBeforeBind = false;  // then the server, once made, is shut down before it serves
  detail::Server* CurrentServer() {
    const std::lock_guard lock(serverMutex);
    return server.get();
  }

  // For Dispatch: a loop for the chain, started on first need, with a thread per blocking job
  // standing in for the workers (Dispatch needs no server, so no worker pool).
  class ThreadPerJob final : public async::Executor {
   public:
    void Post(std::move_only_function<void()> fn) override {
      std::lock_guard lock(mutex_);
      // Threads whose job has ended are joined here, so that a long run of jobs (an export
      // encoded a part at a time) does not keep a stack per job.
      std::erase_if(threads_, [](const Job& j) { return j.done->load(); });
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::jthread([fn = std::move(fn), done]() mutable {
                            fn();
                            done->store(true);
                          }),
                          done});
    }

   private:
    struct Job {
      std::jthread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Job> threads_;  // the rest are joined when the application goes
  };
  async::Loop& DispatchLoop() {
    std::call_once(dispatchOnce, [this] { dispatchLoop = std::make_unique<async::LoopThread>(&dispatchWorkers); });
    return dispatchLoop->Get();
  }
  std::once_flag dispatchOnce;
  ThreadPerJob dispatchWorkers;
  std::unique_ptr<async::LoopThread> dispatchLoop;  // declared last: goes first
};

namespace {

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Applications whose shutdown failed while handlers still ran: kept reachable on purpose, since
// those handlers still use them.
std::mutex abandonedMutex;
// Hold abandonedMutex while using the list. It is allocated once and never deleted, so it stays
// valid during program exit.
std::vector<App::Impl*>& Abandoned() {
  static auto* list = new std::vector<App::Impl*>();
  return *list;
}

// A streamed body gathered whole, for Dispatch.
class StringWriter final : public BodyWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  async::Task<bool> Write(std::string_view bytes) override {
    out_.append(bytes);
    co_return true;
  }

 private:
  std::string& out_;
};

async::Task<void> Gather(StreamProducer producer, std::string& body) {
  StringWriter writer(body);
  (void)co_await producer(writer);  // a failure leaves the body as far as it got, as on the wire
}

std::string ReadWhole(const detail::CachedFile& file) {
  if (file.data) return *file.data;
  std::string out(file.size, '\0');
  std::uint64_t done = 0;
  while (done < file.size) {
    // Reading at an explicit offset leaves the descriptor's own position alone. If the file has
    // become shorter than file.size, pread returns 0 and the result is cut to the bytes read.
    const ssize_t n = ::pread(file.fd, out.data() + done, file.size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

App::App(Options options) : Router(std::make_shared<detail::RouteTable>(), ""), impl_(new Impl) {
  impl_->core.options = std::move(options);
  impl_->core.errorHandler =
      impl_->core.options.errorHandler ? impl_->core.options.errorHandler : ErrorHandler(&App::DefaultErrorHandler);
  impl_->core.table = Table().get();
  impl_->core.files = &impl_->files;
}

App::~App() {
  if (impl_->server) {
    if (impl_->server->Serving()) (void)impl_->server->Shutdown(std::chrono::seconds(10));
    // A handler that is about to finish gets a moment; one that is stuck is left behind.
    for (int i = 0; i < 200 && impl_->server->Busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (impl_->server->Busy()) {
      impl_->server->AbandonWorkers();
      std::lock_guard lock(abandonedMutex);
      Abandoned().push_back(impl_);
      return;
    }
  }
  delete impl_;
}

std::vector<RouteInfo> App::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->core.table->layers.size());
  for (const auto& layer : impl_->core.table->layers) {
    out.push_back(RouteInfo{layer.method, layer.pattern, layer.middleware});
  }
  return out;
}

errors::Result<std::uint16_t> App::Bind(std::string_view host, std::uint16_t port) {
  detail::Server* server = nullptr;
  {
    const std::lock_guard lock(impl_->serverMutex);
    if (!impl_->server) {
      const auto& options = impl_->core.options;
      const unsigned io = options.ioThreads ? options.ioThreads : Cores();
      const unsigned workers = options.workerThreads ? options.workerThreads : std::max(4u, 4 * Cores());
      impl_->server = std::make_unique<detail::Server>(impl_->core, io, workers);
      if (impl_->shutdownBeforeBind) (void)impl_->server->Shutdown(std::chrono::milliseconds(0));
    }
    server = impl_->server.get();
  }
  return server->Bind(host, port);
}

std::uint16_t App::Port() const {
  detail::Server* server = impl_->CurrentServer();
  return server ? server->Port() : 0;
}

MaybeError App::Serve() {
  detail::Server* server = impl_->CurrentServer();
  if (!server) return errors::Error::New("web: Serve called before a successful Bind");
  return server->Serve();
}

MaybeError App::Listen(std::string_view host, std::uint16_t port) {
  if (auto bound = Bind(host, port); !bound) return bound.error();
  return Serve();
}

MaybeError App::Shutdown(std::chrono::milliseconds timeout) {
  detail::Server* server = nullptr;
  {
    const std::lock_guard lock(impl_->serverMutex);
    if (!impl_->server) {
      impl_->shutdownBeforeBind = true;
      return std::nullopt;
    }
    server = impl_->server.get();
  }
  return server->Shutdown(timeout);
}

Response App::Dispatch(Request request) {
  const bool head = request.method == "HEAD";
  const bool tooLarge = request.body.size() > impl_->core.options.bodyLimit;
  Ctx c(impl_->core, std::move(request));
  if (tooLarge) {
    detail::RunRejection(c, errors::Error::Http(413, "Request Entity Too Large"));
  } else {
    async::BlockOn(impl_->DispatchLoop(), detail::RunChain(c));
  }
  auto& reply = c.State().reply;
  Response out;
  out.status = reply.status.value_or(200);
  out.headers = std::move(reply.headers);
  const bool bodyless = out.status < 200 || out.status == 204 || out.status == 304;
  if (!head && !bodyless && reply.stream) {
    async::BlockOn(impl_->DispatchLoop(), Gather(std::move(reply.stream), out.body));
  } else if (!head && !bodyless) {
    out.body = reply.file ? ReadWhole(*reply.file) : std::move(reply.body);
  }
  return out;
}

MaybeError App::DefaultErrorHandler(Ctx& c, const errors::Error& err) {
  // An HttpStatus of 0 means the error carries none.
  c.Status(err.HttpStatus() != 0 ? err.HttpStatus() : 500);
  return c.SendString(err.Text());
}

}  // namespace web
