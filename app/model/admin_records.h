#pragma once

// What the administration API shows of a customer, and the changes it may make to one.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {

using TimePoint = std::chrono::system_clock::time_point;

// One customer with the repositories granted to it. Never any secret or pending token.
struct CustomerSummary {
  std::uint64_t ID = 0;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string Role;
  std::string Provider;
  bool IsActive = false;
  bool EmailVerified = false;
  TimePoint CreatedAt{};
  std::optional<TimePoint> LastLoginAt;
  // Ascending, once each.
  std::vector<std::uint64_t> RepositoryIDs;
};

// {"id", "email", "first_name", "last_name", "role", "provider", "is_active", "email_verified",
// "created_at", "last_login_at" (left out when absent), "repository_ids"}.
void to_json(nlohmann::ordered_json& j, const CustomerSummary& c);

// The members of a change; an absent one stays as it is.
struct CustomerChange {
  std::optional<bool> IsActive;
  std::optional<std::string> Role;
};

}  // namespace model
