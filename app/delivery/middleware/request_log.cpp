#include "delivery/middleware/request_log.h"

#include "delivery/middleware/duration_text.h"
#include "delivery/reply.h"

#include <async/loop.h>
#include <web/app.h>
#include <web/ctx.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace delivery::middleware {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[91m";
constexpr std::string_view kGreen = "\033[92m";
constexpr std::string_view kYellow = "\033[93m";
constexpr std::string_view kBlue = "\033[94m";
constexpr std::string_view kMagenta = "\033[95m";
constexpr std::string_view kCyan = "\033[96m";
constexpr std::string_view kWhite = "\033[97m";

bool ColorsWanted() {
  if (isatty(STDOUT_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  const char* noColor = std::getenv("NO_COLOR");
  return noColor == nullptr || std::string_view(noColor) != "1";
}

std::string_view StatusColor(int status) {
  if (status >= 200 && status < 300) return kGreen;
  if (status >= 300 && status < 400) return kBlue;
  if (status >= 400 && status < 500) return kYellow;
  return kRed;
}

std::string_view MethodColor(std::string_view method) {
  if (method == "GET") return kCyan;
  if (method == "POST") return kGreen;
  if (method == "PUT") return kYellow;
  if (method == "DELETE") return kRed;
  if (method == "PATCH") return kWhite;
  if (method == "HEAD") return kMagenta;
  if (method == "OPTIONS") return kBlue;
  return {};
}

// Right-aligns by code points, so "850µs" takes five columns like its plain-ASCII neighbours.
std::string PadLeft(std::string_view text, std::size_t width) {
  std::size_t points = 0;
  for (unsigned char ch : text) points += (ch & 0xC0) != 0x80;
  std::string out;
  if (points < width) out.assign(width - points, ' ');
  out += text;
  return out;
}

// "hh:mm:ss" packed into one word, so readers never see a half-written text.
std::uint64_t PackedTimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  std::uint64_t packed = 0;
  std::memcpy(&packed, text, 8);
  return packed;
}

// The clock task: refreshes the cached time of day every 500 ms until the middleware goes away.
class Clock {
 public:
  Clock()
      : packed_(PackedTimeOfDay()), thread_([this](const std::stop_token& stop) {
          std::mutex m;
          std::unique_lock lock(m);
          while (!stop.stop_requested()) {
            wake_.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
            packed_.store(PackedTimeOfDay(), std::memory_order_relaxed);
          }
        }) {}

  std::string Now() const {
    std::uint64_t packed = packed_.load(std::memory_order_relaxed);
    return std::string(reinterpret_cast<const char*>(&packed), 8);
  }

 private:
  std::atomic<std::uint64_t> packed_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go away
};

struct State {
  const ::web::App& app;
  std::function<void(std::string_view)> output;
  bool colors;
  Clock clock;
  std::once_flag widthOnce;
  std::size_t pathWidth = 15;

  std::size_t PathWidth() {
    std::call_once(widthOnce, [this] {
      for (const auto& route : app.Routes()) pathWidth = std::max(pathWidth, route.path.size());
    });
    return pathWidth;
  }
};

// write(2) until all of `text` is out. The kernel keeps concurrent writes whole (pipes up to
// PIPE_BUF, files by their offset lock), so the io threads need no lock of their own.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or full standard output must not fail the request
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An io thread's lines, written together once the loop has run the requests that were ready with
// them: a write per line cost a busy server several per cent of its CPU, and the io threads
// queued for the file's offset lock. Nothing waits longer than the loop's current round, and
// what is left when the loop ends goes out then.
class LineBatch : public std::enable_shared_from_this<LineBatch> {
 public:
  explicit LineBatch(async::Loop& loop) : loop_(loop) {}
  ~LineBatch() { WriteAll(pending_); }
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  void Add(std::string_view line) {
    pending_ += line;
    if (pending_.size() >= kMaxPending) {
      Flush();
    } else if (!flushPosted_) {
      flushPosted_ = true;
      // Gone, the batch was written out by its destructor when the loop ended.
      loop_.Post([batch = weak_from_this()] {
        if (auto self = batch.lock()) {
          self->flushPosted_ = false;
          self->Flush();
        }
      });
    }
  }

 private:
  static constexpr std::size_t kMaxPending = 64 * 1024;
  void Flush() {
    WriteAll(pending_);
    pending_.clear();
  }

  async::Loop& loop_;
  std::string pending_;
  bool flushPosted_ = false;
};

void WriteStdout(std::string_view line) {
  async::Loop* loop = async::CurrentLoop();
  if (loop == nullptr) {
    WriteAll(line);
    return;
  }
  static const char kBatchKey = 0;
  loop->Local<LineBatch>(&kBatchKey, [loop] { return std::make_shared<LineBatch>(*loop); }).Add(line);
}

}  // namespace

::web::Handler RequestLog(const ::web::App& app, RequestLogOptions options) {
  auto state = std::make_shared<State>(app, options.output ? std::move(options.output) : WriteStdout,
                                       options.colors.value_or(ColorsWanted()));
  return [state](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    const auto start = std::chrono::steady_clock::now();
    ::web::MaybeError err = co_await c.Next();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (err && c.HandleError(*err)) reply::LastResort(c);

    const int status = c.StatusCode();
    const std::string latency = PadLeft(DurationText(elapsed), 13);
    const std::size_t width = state->PathWidth();
    std::string line;
    if (state->colors) {
      std::string errPart = err ? fmt::format("{} | {}{}", kRed, err->Text(), kReset) : "";
      line = fmt::format("{} |{} {:>3} {}| {} | {:>15} |{} {:<7} {}| {:<{}} {}\n", state->clock.Now(),
                         StatusColor(status), status, kReset, latency, c.IP(), MethodColor(c.Method()), c.Method(),
                         kReset, c.Path(), width, errPart);
    } else {
      std::string errPart = err ? " | " + err->Text() : "";
      line = fmt::format("{} | {:>3} | {} | {:>15} | {:<7} | {:<{}} {}\n", state->clock.Now(), status, latency, c.IP(),
                         c.Method(), c.Path(), width, errPart);
    }
    state->output(line);
    co_return std::nullopt;
  };
}

}  // namespace delivery::middleware
