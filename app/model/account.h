#pragma once

// What a customer's own account shows of itself: the events of its audit trail and the changes a
// customer may make to the profile.

#include <chrono>
#include <optional>
#include <string>

namespace model {

// One row of the audit trail about the customer, without the acting administrator.
struct AccountEvent {
  std::string Event;
  std::string Detail;
  std::string IP;
  std::string UserAgent;
  std::chrono::system_clock::time_point CreatedAt{};
};

// The profile members a PATCH names; absent ones stay as they are.
struct ProfileChange {
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> Lang;
  std::optional<std::string> TimeZone;
};

}  // namespace model
