#pragma once

// A family of series that differ by their label values (http_requests_total{method,route,code}).
// A series is created the first time its label values are asked for and lives as long as the
// family. Look-ups take no lock: an open-addressing table of atomic pointers, filled by
// compare-and-swap and never emptied. The number of distinct label sets is capped, so values that
// come from outside can never grow it without bound: past the cap every new set shares one
// series whose every label value is "overflow".

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

inline constexpr std::string_view kOverflowLabel = "overflow";

namespace detail {
std::uint64_t HashLabels(std::span<const std::string_view> values);
}  // namespace detail

template <class Series>
class Family {
 public:
  // `make` builds each new series (a histogram needs its bounds).
  Family(std::vector<std::string> labelNames, std::size_t capacity, std::function<std::unique_ptr<Series>()> make)
      : names_(std::move(labelNames)),
        capacity_(capacity == 0 ? 1 : capacity),
        size_(std::bit_ceil(2 * (capacity_ + 1))),
        slots_(new std::atomic<Entry*>[size_]),
        make_(std::move(make)) {
    for (std::size_t i = 0; i < size_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  }
  ~Family() {
    for (std::size_t i = 0; i < size_; ++i) delete slots_[i].load(std::memory_order_relaxed);
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The series for these values, one per label name in order (throws std::invalid_argument on a
  // count mismatch).
  Series& With(std::initializer_list<std::string_view> values) {
    if (values.size() != names_.size()) throw std::invalid_argument("metrics: wrong number of label values");
    const std::span<const std::string_view> asked(values.begin(), values.size());
    if (Series* found = Probe(asked, false)) return *found;
    const std::vector<std::string_view> overflow(names_.size(), kOverflowLabel);
    return *Probe(overflow, true);
  }

  const std::vector<std::string>& LabelNames() const { return names_; }

  // Calls f(values, series) for every series created so far, in no particular order.
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (const Entry* e = slots_[i].load(std::memory_order_acquire)) f(e->values, *e->series);
    }
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::vector<std::string> values;
    std::unique_ptr<Series> series;
  };

  static bool Same(const Entry& e, std::uint64_t hash, std::span<const std::string_view> values) {
    if (e.hash != hash) return false;
    std::size_t i = 0;
    for (std::string_view v : values) {
      if (e.values[i++] != v) return false;
    }
    return true;
  }

  // Null when the set is new and the cap is reached (unless `overflowSlot`: the overflow series
  // has a slot of its own beyond the cap).
  Series* Probe(std::span<const std::string_view> values, bool overflowSlot) {
    const std::uint64_t hash = detail::HashLabels(values);
    std::unique_ptr<Entry> fresh;
    bool reserved = false;
    for (std::size_t i = hash & (size_ - 1);; i = (i + 1) & (size_ - 1)) {
      Entry* e = slots_[i].load(std::memory_order_acquire);
      while (e == nullptr) {
        if (!reserved) {
          if (count_.fetch_add(1, std::memory_order_relaxed) >= capacity_ && !overflowSlot) {
            count_.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
          }
          reserved = true;
        }
        if (!fresh) {
          fresh = std::make_unique<Entry>(Entry{hash, std::vector<std::string>(values.begin(), values.end()), make_()});
        }
        if (slots_[i].compare_exchange_strong(e, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
          return fresh.release()->series.get();
        }
        // Another thread filled the slot first; `e` now holds its entry.
      }
      if (Same(*e, hash, values)) {
        if (reserved) count_.fetch_sub(1, std::memory_order_relaxed);
        return e->series.get();
      }
    }
  }

  const std::vector<std::string> names_;
  const std::size_t capacity_;
  const std::size_t size_;  // a power of two, more than twice the cap, so probes always end
  std::unique_ptr<std::atomic<Entry*>[]> slots_;
  std::function<std::unique_ptr<Series>()> make_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace metrics
