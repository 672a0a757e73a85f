#pragma once

// One row of the audit trail as the administration API shows it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace model {

struct AuditEvent {
  std::uint64_t ID = 0;
  std::string Event;
  std::optional<std::uint64_t> ActorID;  // the administrator who made the change
  std::string Detail;
  std::string IP;
  std::string UserAgent;
  std::chrono::system_clock::time_point CreatedAt{};
};

// {"id", "event", "actor_id" (left out when none), "detail", "ip", "user_agent", "created_at"}.
void to_json(nlohmann::ordered_json& j, const AuditEvent& e);

}  // namespace model
