/*
 * Parks server workers on one condition variable: handlers count themselves in and wait for the
 * release flag, while the test thread waits for the count, later sets the flag and reads the
 * replies.
 */
#include "support/held_workers.h"

#include <async/blocking.h>
#include <web/ctx.h>

#include <chrono>

namespace testsupport {

using namespace std::chrono_literals;

web::Handler HeldWorkers::Handler() {
  return [this](web::Ctx& c) -> async::Task<web::MaybeError> {
    co_await async::Blocking([this] {
      std::unique_lock lock(mu_);
      ++held_;
      // Hold waits on the same condition variable as the parked handlers; notify_one could wake
      // one of those instead of Hold.
      cv_.notify_all();
      cv_.wait_for(lock, 60s, [this] { return released_; });
    });
    co_return c.SendString("released");
  };
}

bool HeldWorkers::Hold(std::uint16_t port, std::string_view target, int workers) {
  for (int i = 0; i < workers; ++i) {
    clients_.push_back(std::make_unique<HttpClient>(port));
    if (!clients_.back()->Send(BuildRequest("GET", target))) return false;
  }
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 30s, [&] { return held_ >= workers; });
}

bool HeldWorkers::Release() {
  {
    const std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
  bool answered = true;
  for (auto& client : clients_) {
    auto reply = client->ReadResponse();
    answered = answered && reply && reply->body == "released";
  }
  // With the list empty, a second call, such as the destructor's, has nothing to read and returns
  // true.
  clients_.clear();
  return answered;
}

}  // namespace testsupport
