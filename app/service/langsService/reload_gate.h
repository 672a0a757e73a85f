#pragma once

// One reload of the translations for many requests: a request that comes while a reload runs
// waits for it, without holding its thread, and takes its result; one that comes within the
// interval after a reload started takes that reload's result without reading anything. So a flood
// of reload requests reads the translations at most once per interval.

#include "service/langsService/service.h"

#include <async/ambient.h>
#include <async/loop.h>
#include <async/task.h>
#include <errors/error.h>

#include <chrono>
#include <coroutine>
#include <mutex>
#include <optional>
#include <vector>

namespace service::langsService {

class ReloadGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReloadGate(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}
  ReloadGate(const ReloadGate&) = delete;
  ReloadGate& operator=(const ReloadGate&) = delete;

  // `service`'s ReloadTranslations, or the result of the one running or started within the
  // interval. Waiters resume on their own loop. Off any loop (start-up, tools) it reloads in place.
  async::Task<errors::Result<void>> Reload(const LangService& service);

 private:
  enum class Role { kLead, kShared };

  struct Waiter {
    async::Loop* loop;
    std::coroutine_handle<> handle;
    async::detail::AmbientCarry* carry;
    errors::Result<void>* out;
  };

  // Decides under the lock: lead a new reload, take the last result, or wait for the running one.
  class Join {
   public:
    explicit Join(ReloadGate& gate) : gate_(gate) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle);
    Role await_resume() const noexcept { return role_; }
    errors::Result<void> Result() const { return result_; }

   private:
    ReloadGate& gate_;
    Role role_ = Role::kShared;
    async::detail::AmbientCarry carry_;
    errors::Result<void> result_;
  };

  void Finish(const errors::Result<void>& result);

  const Clock::duration interval_;
  std::mutex mutex_;
  bool running_ = false;
  std::optional<Clock::time_point> started_;
  errors::Result<void> last_;
  std::vector<Waiter> waiters_;
};

}  // namespace service::langsService
