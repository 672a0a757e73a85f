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
}

void to_json(nlohmann::ordered_json& j, const Repository& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.ID;
  j["owner"] = r.Owner;
  j["name"] = r.Name;
}

}  // namespace model
