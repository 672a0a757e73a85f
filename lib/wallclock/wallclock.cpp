/*
 * Answers local-time conversions from a per-thread table and calls localtime_r on a miss. Threads
 * share just two atomics, the test clock and the zone generation. Each lookup compares the current
 * second and generation with those the table was filled under, and empties it when either differs.
 */
#include "wallclock/wallclock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace wallclock {
namespace {

std::atomic<unsigned> zoneGeneration{0};
std::atomic<SteadyNow> testClock{nullptr};

std::chrono::steady_clock::time_point Now() {
  const SteadyNow now = testClock.load(std::memory_order_acquire);
  return now != nullptr ? now() : std::chrono::steady_clock::now();
}

// Direct-mapped: a request's date-times are few and repeat from one request to the next.
class Memo {
 public:
  bool Find(std::time_t t, std::tm& out) {
    Refresh();
    const Slot& s = slots_[SlotOf(t)];
    // Without used, an empty slot, whose at is 0, would pass for an answer to t = 0.
    if (!s.used || s.at != t) return false;
    out = s.local;
    return true;
  }
  // Relies on the preceding Find to have refreshed the table; a colliding instant is overwritten.
  void Keep(std::time_t t, const std::tm& local) { slots_[SlotOf(t)] = Slot{t, local, true}; }

 private:
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    std::time_t at = 0;
    std::tm local{};
    bool used = false;
  };

  static std::size_t SlotOf(std::time_t t) {
    auto v = static_cast<std::uint64_t>(t);
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ULL;
    static_assert(kSlots == 256, "the top 8 bits of the hash pick the slot");
    return static_cast<std::size_t>(v >> 56);
  }
  void Refresh() {
    // An answer kept at 5.9 s is dropped by a lookup at 6.0 s.
    const auto second = std::chrono::floor<std::chrono::seconds>(Now());
    const unsigned generation = zoneGeneration.load(std::memory_order_acquire);
    if (second == filledIn_ && generation == generation_) return;
    slots_ = {};
    filledIn_ = second;
    generation_ = generation;
  }

  std::array<Slot, kSlots> slots_{};
  std::chrono::steady_clock::time_point filledIn_{};
  unsigned generation_ = ~0u;
};

thread_local Memo memo;

}  // namespace

bool LocalTime(std::time_t t, std::tm& out) {
  if (memo.Find(t, out)) return true;
  if (localtime_r(&t, &out) == nullptr) return false;
  memo.Keep(t, out);
  return true;
}

// Other threads' tables are out of reach here, so each thread clears its own at its next lookup.
void ZoneChanged() { zoneGeneration.fetch_add(1, std::memory_order_acq_rel); }

void SetClockForTesting(SteadyNow now) { testClock.store(now, std::memory_order_release); }

}  // namespace wallclock
