#pragma once

// How many exports run at once on one server instance. An export reads a whole quarter, so a
// customer may run a few and the instance a few more; every export route takes its slot from the
// one ExportSlots of its server before it starts the database work, and gives it back when the
// slot is destroyed, on every path out of the handler.
//
//   auto slot = exports->TryTake(customerID);
//   if (!slot) return reply::TooManyRequests(c, ExportSlots::kRetryAfter, rerr::ErrTooManyRequests);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace delivery::web::api::restricted {

class ExportSlots {
 public:
  struct Limits {
    std::size_t perCustomer = 2;
    std::size_t perInstance = 8;
  };
  // What a refused export is told to wait.
  static constexpr std::chrono::seconds kRetryAfter{5};

  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ExportSlots;
    struct State;
    Slot(std::shared_ptr<State> state, std::uint64_t customerID) : state_(std::move(state)), customerID_(customerID) {}
    std::shared_ptr<State> state_;  // empty once moved from
    std::uint64_t customerID_;
  };

  explicit ExportSlots(Limits limits);
  ExportSlots() : ExportSlots(Limits{}) {}

  // A slot for `customerID`; empty when the customer or the instance already runs all it may.
  std::optional<Slot> TryTake(std::uint64_t customerID);

 private:
  std::shared_ptr<Slot::State> state_;  // shared with the slots, which may outlive the routes
};

}  // namespace delivery::web::api::restricted
