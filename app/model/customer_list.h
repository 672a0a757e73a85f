#pragma once

// The order and filters of the administrator's customer list. The order is one of a fixed set of
// columns, so that no request text ever reaches a statement.

#include <optional>
#include <string>

namespace model {

enum class CustomerOrder { kID, kEmail, kCreatedAt, kLastLoginAt };

struct CustomerListOptions {
  CustomerOrder Order = CustomerOrder::kID;
  bool Descending = false;
  std::optional<bool> IsActive;     // only active (true) or inactive (false) customers
  std::optional<std::string> Role;  // only this role ("user" or "admin")
};

}  // namespace model
