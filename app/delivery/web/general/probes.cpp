#include "delivery/web/general/probes.h"

#include "db/mariadb.h"
#include "utils/i18n/translations_store.h"

#include <async/blocking.h>
#include <async/run_sync.h>
#include <web/ctx.h>
#include <web/router.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace delivery::web::general {
namespace {

// The pool's statements have no deadline of their own (no read timeout, and a caller may wait for
// a free connection), so SELECT 1 runs on a thread of its own and the probe waits for it at most
// the limit. At most one check runs at a time: while one hangs, later probes wait for that same
// check instead of piling up threads on a stuck database.
class DatabaseCheck {
 public:
  bool Answers(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->running) Start();
    const std::uint64_t awaited = state_->started;
    const bool finished = state_->cv.wait_for(lock, limit, [&] { return state_->finished >= awaited; });
    return finished && state_->lastAnswered;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    std::uint64_t started = 0;   // checks begun
    std::uint64_t finished = 0;  // checks done
    bool lastAnswered = false;
  };

  // Called with the lock held. When no thread can be started, the check counts as failed.
  void Start() {
    ++state_->started;
    try {
      std::thread([state = state_, pool = db::Get()] {
        const bool answered = pool != nullptr && async::RunSync(pool->QueryRow("SELECT 1")).has_value();
        std::lock_guard lock(state->mu);
        state->running = false;
        state->finished = state->started;
        state->lastAnswered = answered;
        state->cv.notify_all();
      }).detach();
      state_->running = true;
    } catch (const std::system_error&) {
      state_->finished = state_->started;
      state_->lastAnswered = false;
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

bool IsProbePath(std::string_view path) { return path == kLivenessPath || path == kReadinessPath; }

void InitProbes(::web::Router& app) {
  app.Get(kLivenessPath,
          [](::web::Ctx& c) -> async::Task<::web::MaybeError> { co_return c.RawJSON(R"({"status":"ok"})"); });

  auto database = std::make_shared<DatabaseCheck>();
  // The wait for SELECT 1 blocks, so it takes a worker; the rest stays on the io thread.
  app.Get(kReadinessPath, [database](::web::Ctx& c) -> async::Task<::web::MaybeError> {
    // A plain pointer (the route keeps the check): g++ 12 destroys the owning captures of a
    // temporary lambda inside co_await twice.
    DatabaseCheck* check = database.get();
    const bool answers = co_await async::Blocking([check] { return check->Answers(kDatabaseCheckLimit); });
    std::vector<std::string> failed;
    if (!answers) failed.emplace_back("database");
    if (!utils::i18n::TransStore().Loaded()) failed.emplace_back("translations");
    if (failed.empty()) co_return c.RawJSON(R"({"status":"ok"})");
    c.Status(503);
    co_return c.JSON(nlohmann::ordered_json{{"status", "unavailable"}, {"failed", failed}});
  });
}

}  // namespace delivery::web::general
