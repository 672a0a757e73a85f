/*
 * Counts the running exports per customer and in total, under one mutex. TryTake raises both
 * counts and returns a Slot, whose destructor lowers them again. The counts live in a state shared
 * with every slot.
 */
#include "delivery/web/api/restricted/export_slots.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace delivery::web::api::restricted {

// Taken and given back by requests on every io thread.
struct ExportSlots::Slot::State {
  explicit State(Limits limits) : limits(limits) {}

  const Limits limits;
  std::mutex mu;
  std::size_t running = 0;
  std::unordered_map<std::uint64_t, std::size_t> byCustomer;  // only customers with a running export
};

// Emptying the source makes its destructor do nothing, so a moved slot is given back once.
ExportSlots::Slot::Slot(Slot&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), customerID_(other.customerID_) {}

ExportSlots::Slot::~Slot() {
  if (!state_) return;
  const std::lock_guard lock(state_->mu);
  --state_->running;
  const auto it = state_->byCustomer.find(customerID_);
  // Erasing at zero keeps the map from growing with every customer ever seen.
  if (--it->second == 0) state_->byCustomer.erase(it);
}

ExportSlots::ExportSlots(Limits limits) : state_(std::make_shared<Slot::State>(limits)) {}

std::optional<ExportSlots::Slot> ExportSlots::TryTake(std::uint64_t customerID) {
  {
    const std::lock_guard lock(state_->mu);
    if (state_->running >= state_->limits.perInstance) return std::nullopt;
    // A customer not in the map starts at 0. With limits of 2 and 8, a third export of one
    // customer is refused while others may still start.
    std::size_t& mine = state_->byCustomer[customerID];
    if (mine >= state_->limits.perCustomer) return std::nullopt;
    ++mine;
    ++state_->running;
  }
  return Slot(state_, customerID);
}

}  // namespace delivery::web::api::restricted
