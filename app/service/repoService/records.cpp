/*
 * Writes report records as JSON and formats their times. The JSON library finds the to_json
 * overloads by argument-dependent lookup; they fill an ordered object, so the keys come out in the
 * order assigned here. An issue's creation date goes through FormatRFC3339Nano, which writes local
 * time with its offset.
 */
#include "service/repoService/records.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace service::repoService {

void to_json(nlohmann::ordered_json& j, const QuarterData& q) {
  j = nlohmann::ordered_json::object();
  j["time"] = q.Time;
  j["quarter"] = q.Quarter;
}

void to_json(nlohmann::ordered_json& j, const IssueTimeSummary& s) {
  j = nlohmann::ordered_json::object();
  j["IssueID"] = s.IssueID;
  j["IssueName"] = s.IssueName;
  j["CreatedDate"] = FormatRFC3339Nano(s.CreatedDate);
  j["TotalHoursSpent"] = s.TotalHoursSpent;
}

std::string FormatRFC3339Nano(std::chrono::sys_seconds t, std::chrono::nanoseconds fraction) {
  const auto nanos = fraction.count() % 1'000'000'000;
  const auto tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  // When the local conversion fails the time is given in UTC, and the zero offset makes the suffix
  // Z.
  if (localtime_r(&tt, &local) == nullptr) {
    gmtime_r(&tt, &local);
    local.tm_gmtoff = 0;
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900LL, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 50000000 becomes 050000000, then .05. The loop
    // ends because nanos is above zero.
    std::string digits = fmt::format("{:09d}", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // An offset with a seconds part (old local mean times) is shown to the minute.
  if (local.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    // An offset of -12600 seconds gives 210 minutes, written as -03:30.
    const char sign = local.tm_gmtoff < 0 ? '-' : '+';
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace service::repoService
