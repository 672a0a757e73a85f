#pragma once

// Admits at most a fixed number of holders at once, in order of arrival; the others wait their
// turn. Bounds CPU-heavy work (bcrypt) so that it cannot take every core and worker thread while
// requests that need none of it keep being served.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace service::authService {

class FifoGate {
 public:
  // At least one slot.
  explicit FifoGate(std::size_t slots);
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Holds one slot until destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class FifoGate;
    explicit Pass(FifoGate* gate) : gate_(gate) {}
    FifoGate* gate_;
  };

  // Blocks until a slot is free and every earlier caller has been admitted.
  Pass Enter();

  std::size_t Slots() const { return slots_; }
  // Holders at this moment, and callers still waiting (for tests and benchmarks).
  std::size_t Inside() const;
  std::size_t Waiting() const;
  // The most holders seen at once since construction.
  std::size_t PeakInside() const;

 private:
  void Leave();

  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;  // handed to the next caller
  std::uint64_t left_ = 0;        // holders that have left
  std::uint64_t admitted_ = 0;    // callers that got their slot
  std::size_t peak_ = 0;
};

// The gate shared by every bcrypt hash and comparison of the process: one slot per core.
FifoGate& BcryptGate();

}  // namespace service::authService
