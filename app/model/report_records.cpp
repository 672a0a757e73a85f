/*
 * Writes the report records as JSON objects. A Report converts its rows through the ReportRow
 * overload, so a change to the row's form shows in whole reports as well.
 */
#include "model/report_records.h"

#include "utils/timefmt/rfc3339.h"

#include <ctime>

namespace model {

void to_json(nlohmann::ordered_json& j, const QuarterData& q) {
  j = nlohmann::ordered_json::object();
  j["time"] = q.Time;
  j["quarter"] = q.Quarter;
}

void to_json(nlohmann::ordered_json& j, const IssueTimeSummary& s) {
  j = nlohmann::ordered_json::object();
  j["IssueID"] = s.IssueID;
  j["IssueName"] = s.IssueName;
  // Whole seconds as they are: a conversion to the clock's nanoseconds could overflow.
  const auto created = static_cast<std::time_t>(s.CreatedDate.time_since_epoch().count());
  j["CreatedDate"] = utils::timefmt::FormatRFC3339(created);
  j["TotalHoursSpent"] = s.TotalHoursSpent;
  j["UserID"] = s.UserID;
  // Both branches are spelled as JSON values because the conditional needs one common type for
  // text and null.
  j["UserName"] = s.UserName ? nlohmann::ordered_json(*s.UserName) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const Repository& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["owner"] = r.Owner;
  j["name"] = r.Name;
}

}  // namespace model

namespace model {

void to_json(nlohmann::ordered_json& j, const ReportRow& r) {
  j = nlohmann::ordered_json::object();
  j["key"] = r.Key;
  // The optional ids select the form of the row: a calendar period sets neither and goes straight
  // from its key to the sums.
  if (r.IssueID) {
    j["issue_id"] = *r.IssueID;
    j["issue_name"] = r.IssueName;
  }
  if (r.WorkerID) {
    j["worker_id"] = *r.WorkerID;
    j["worker_name"] = r.WorkerName ? nlohmann::ordered_json(*r.WorkerName) : nlohmann::ordered_json(nullptr);
  }
  j["seconds"] = r.Seconds;
  // The cast comes before the division to keep the fraction: 5400 seconds give 1.5, where integer
  // division would give 1.
  j["hours"] = static_cast<double>(r.Seconds) / 3600;
  j["entries"] = r.Entries;
}

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json::object();
  j["repo_id"] = r.RepoID;
  j["from"] = r.From;
  j["to"] = r.To;
  j["time_zone"] = r.TimeZone;
  j["by"] = r.By;
  j["total_seconds"] = r.TotalSeconds;
  j["total_hours"] = static_cast<double>(r.TotalSeconds) / 3600;
  // An empty list is written as [], not null.
  j["rows"] = r.Rows;
}

}  // namespace model
