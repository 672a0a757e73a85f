#pragma once

// The rows of the time-tracking reports and their JSON forms.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace model {

// Hours tracked in one quarter: {"time": hours, "quarter": "2024_Q1"}.
struct QuarterData {
  double Time = 0;
  std::string Quarter;
};

// Hours one tracker user spent on one issue. Serialised under the field names:
// {"IssueID", "IssueName", "CreatedDate", "TotalHoursSpent"}.
struct IssueTimeSummary {
  std::uint64_t IssueID = 0;
  std::string IssueName;
  // The issue's creation (not the booking).
  std::chrono::sys_seconds CreatedDate{};
  double TotalHoursSpent = 0;
};

// A repository of the tracker: {"id", "owner", "name"}.
struct Repository {
  std::uint64_t ID = 0;
  std::string Owner;
  std::string Name;
};

// Members in declaration order (nlohmann::ordered_json).
void to_json(nlohmann::ordered_json& j, const QuarterData& q);
void to_json(nlohmann::ordered_json& j, const IssueTimeSummary& s);
void to_json(nlohmann::ordered_json& j, const Repository& r);

}  // namespace model
