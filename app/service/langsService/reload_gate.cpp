#include "service/langsService/reload_gate.h"

#include <utility>

namespace service::langsService {

bool ReloadGate::Join::await_suspend(std::coroutine_handle<> handle) {
  std::lock_guard lock(gate_.mutex_);
  const auto now = Clock::now();
  if (gate_.running_) {
    // Taken before the waiter can be resumed from another thread.
    carry_.Take();
    gate_.waiters_.push_back({async::CurrentLoop(), handle, &carry_, &result_});
    return true;
  }
  if (gate_.started_ && now - *gate_.started_ < gate_.interval_) {
    result_ = gate_.last_;
    return false;
  }
  gate_.running_ = true;
  gate_.started_ = now;
  role_ = Role::kLead;
  return false;
}

void ReloadGate::Finish(const errors::Result<void>& result) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    last_ = result;
    waiters.swap(waiters_);
  }
  for (const Waiter& w : waiters) {
    *w.out = result;
    // Every waiter came from a loop (off any loop nobody joins); each resumes on its own.
    w.loop->Post([w] { w.carry->Resume(w.handle); });
  }
}

async::Task<errors::Result<void>> ReloadGate::Reload(const LangService& service) {
  if (async::CurrentLoop() == nullptr) co_return co_await service.ReloadTranslations();
  Join join(*this);
  if (co_await join == Role::kShared) co_return join.Result();
  errors::Result<void> result;
  try {
    result = co_await service.ReloadTranslations();
  } catch (...) {
    // The waiters must not wait for ever; they see the failure as a failed reload.
    Finish(errors::Fail(errors::Error::New("translations reload failed")));
    throw;
  }
  Finish(result);
  co_return result;
}

}  // namespace service::langsService
