#pragma once

// The rows of the time-tracking reports and their JSON forms.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
  // The tracker user whose hours the row sums, {"UserID", "UserName"} after the members above; the
  // name is null when the tracker has no row for the id.
  std::uint64_t UserID = 0;
  std::optional<std::string> UserName{};
};

// One row of a report of any period: a calendar period, an issue or a worker, with the exact
// seconds and the number of entries. The JSON has "key", then "issue_id" and "issue_name" (by
// issue) or "worker_id" and "worker_name" (by worker, null without a tracker user row), then
// "seconds", "hours" (seconds / 3600) and "entries".
struct ReportRow {
  std::string Key;
  std::optional<std::uint64_t> IssueID;
  std::string IssueName;
  std::optional<std::uint64_t> WorkerID;
  std::optional<std::string> WorkerName;
  std::int64_t Seconds = 0;
  std::int64_t Entries = 0;
};

// A whole report: {"repo_id", "from", "to", "time_zone", "by", "total_seconds", "total_hours",
// "rows"}; the rows' seconds add up to the total.
struct Report {
  std::uint64_t RepoID = 0;
  std::string From;
  std::string To;
  std::string TimeZone;
  std::string By;
  std::int64_t TotalSeconds = 0;
  std::vector<ReportRow> Rows;
};

// One counted entry of a report's period, for the exports; the names are in ReportNames.
struct ReportEntry {
  std::int64_t ID = 0;
  std::int64_t Created = 0;  // Unix seconds
  std::uint64_t IssueID = 0;
  std::uint64_t WorkerID = 0;
  std::int64_t Seconds = 0;
};

// The names of the issues and tracker users that a report's entries name; a tracker user without
// a row has none.
struct ReportNames {
  std::unordered_map<std::uint64_t, std::string> Issues;
  std::unordered_map<std::uint64_t, std::string> Workers;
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
void to_json(nlohmann::ordered_json& j, const ReportRow& r);
void to_json(nlohmann::ordered_json& j, const Report& r);

}  // namespace model
