/*
 * Counts observations in separate buckets and keeps their sum as an integer. Each observation
 * finds its bucket by binary search, then makes two independent atomic adds, one to the bucket and
 * one to the sum. Read does the accumulating, so an observation touches one bucket however many
 * bounds there are.
 */
#include "metrics/series.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace metrics {

std::span<const double> DurationBuckets() {
  // Static storage keeps the returned span valid for the life of the process.
  static constexpr std::array<double, 14> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return kBounds;
}

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && !(bounds_[i - 1] < bounds_[i]))) {
      throw std::invalid_argument("metrics: histogram bounds must be finite and strictly ascending");
    }
  }
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) noexcept {
  // NaN compares false with every bound and would otherwise land in the first bucket.
  if (std::isnan(value)) return;
  // Finds the first bound not below the value. With bounds {0.1, 0.5}, 0.1 gives index 0, 0.3
  // gives 1, and 0.7 gives 2, the +Inf slot.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  buckets_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  constexpr double kLimit = 9.2e18;  // within int64
  // llround has no defined result outside its range, so an infinite value adds 9.2e9 to the sum.
  const double scaled = std::clamp(value * 1e9, -kLimit, kLimit);
  billionths_.fetch_add(static_cast<std::int64_t>(std::llround(scaled)), std::memory_order_relaxed);
}

void Histogram::Observe(std::chrono::nanoseconds elapsed) noexcept {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
  buckets_[static_cast<std::size_t>(at - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
  // Adds the integer itself; the conversion to double serves only to pick the bucket.
  billionths_.fetch_add(static_cast<std::int64_t>(elapsed.count()), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot out;
  out.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    out.cumulative.push_back(running);
  }
  out.count = running;
  out.sum = static_cast<double>(billionths_.load(std::memory_order_relaxed)) / 1e9;
  return out;
}

}  // namespace metrics
