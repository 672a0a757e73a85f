#include "service/authService/fifo_gate.h"

#include <algorithm>
#include <thread>

namespace service::authService {

FifoGate::FifoGate(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

FifoGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->Leave();
}

// Ticket t may enter once fewer than `slots` of the tickets before it are still inside, that is
// when t < left + slots. Tickets are served strictly in order because t + 1 never qualifies
// before t does.
FifoGate::Pass FifoGate::Enter() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  turn_.wait(lock, [&] { return ticket < left_ + slots_; });
  ++admitted_;
  peak_ = std::max<std::size_t>(peak_, static_cast<std::size_t>(admitted_ - left_));
  return Pass(this);
}

void FifoGate::Leave() {
  {
    std::lock_guard lock(mutex_);
    ++left_;
  }
  turn_.notify_all();
}

std::size_t FifoGate::Inside() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(admitted_ - left_);
}

std::size_t FifoGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(nextTicket_ - admitted_);
}

std::size_t FifoGate::PeakInside() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

FifoGate& BcryptGate() {
  static FifoGate gate(std::max(1u, std::thread::hardware_concurrency()));
  return gate;
}

}  // namespace service::authService
