#pragma once

// The values behind one series: a counter and a histogram, updated with relaxed atomics only, so
// any number of threads may count at once without a lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Upper bounds in seconds from 0.5 ms to 10 s, for request and statement times.
std::span<const double> DurationBuckets();

class Histogram {
 public:
  // `bounds`: finite, strictly ascending upper bounds (a value equal to a bound falls in its
  // bucket); the +Inf bucket is implied. Throws std::invalid_argument otherwise.
  explicit Histogram(std::span<const double> bounds);

  // NaN is ignored. The sum is kept in billionths (nanoseconds for a histogram of seconds), so
  // adding to it is one atomic add rather than a compare-and-swap loop.
  void Observe(double value) noexcept;
  void Observe(std::chrono::nanoseconds elapsed) noexcept;

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf; the last equals count
    std::uint64_t count = 0;
    double sum = 0;
  };
  // Read while others observe: the buckets and the count always agree with each other; the sum
  // may already include an observation that the buckets do not yet.
  Snapshot Read() const;
  std::span<const double> Bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // not cumulative; one past the bounds for +Inf
  std::atomic<std::int64_t> billionths_{0};
};

}  // namespace metrics
