// The report's parameters and time zones, fed any bytes. The first byte picks the parser:
//   'Q': repoID, from, to, by, tz, worker, issue separated by newlines; an accepted query has real
//        dates in order within the day limit, a zone name of the safe shape, and its calendar
//        periods follow each other from the first day to the last;
//   'Z': a TZif file; an accepted zone answers offsets within 26 hours, and its days start in
//        order, each within 27 hours of its UTC midnight;
//   'R': a POSIX TZ rule; an accepted rule has offsets within 26 hours.

#include "service/repoService/report_query.h"
#include "utils/calendar/periods.h"
#include "utils/tz/zone.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kFirstDay = -719162;  // 0001-01-01
constexpr std::int64_t kLastDay = 2932896;   // 9999-12-31

void CheckQuery(std::string_view input) {
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    const auto nl = input.find('\n');
    if (nl == std::string_view::npos) break;
    fields.push_back(input.substr(0, nl));
    input.remove_prefix(nl + 1);
  }
  fields.push_back(input);
  fields.resize(7);
  const service::repoService::ReportParams params{.RepoID = fields[0],
                                                  .From = fields[1],
                                                  .To = fields[2],
                                                  .By = fields[3],
                                                  .TimeZone = fields[4],
                                                  .Worker = fields[5],
                                                  .Issue = fields[6]};
  const auto q = service::repoService::ParseReportQuery(params, "UTC");
  if (!q) return;
  Require(q->FromDay >= kFirstDay && q->ToDay <= kLastDay && q->FromDay <= q->ToDay);
  Require(q->ToDay - q->FromDay < service::repoService::kMaxReportDays);
  Require(utils::calendar::FormatDate(q->FromDay) == params.From && utils::calendar::FormatDate(q->ToDay) == params.To);
  Require(utils::tz::IsZoneNameShape(q->TimeZone));
  // Never a way out of the zone folder: no absolute path, no part "." or "..".
  Require(q->TimeZone.front() != '/' && q->TimeZone.front() != '.' && q->TimeZone.find("/.") == std::string::npos);
  if (!utils::calendar::IsCalendarGrouping(q->By)) return;
  const auto periods = utils::calendar::Periods(q->FromDay, q->ToDay, q->By, service::repoService::kMaxReportRows);
  if (!periods) return;
  std::int64_t next = q->FromDay;
  for (const auto& p : *periods) {
    Require(p.firstDay == next && p.endDay > p.firstDay && !p.key.empty());
    next = p.endDay;
  }
  Require(next == q->ToDay + 1);
}

void CheckZone(std::string_view input) {
  const auto zone = utils::tz::ParseTZif(input);
  if (!zone) return;
  for (const std::int64_t day :
       {kFirstDay, std::int64_t{-1}, std::int64_t{0}, std::int64_t{19800}, std::int64_t{24000}, kLastDay - 1}) {
    const std::int64_t start = zone->DayStart(day);
    const std::int64_t next = zone->DayStart(day + 1);
    Require(start >= day * 86400 - 27 * 3600 && start <= day * 86400 + 27 * 3600);
    Require(next >= start);
    const std::int64_t offset = zone->OffsetAt(start);
    Require(offset >= -26 * 3600 && offset <= 26 * 3600);
  }
}

void CheckRule(std::string_view input) {
  const auto rule = utils::tz::ParsePosixRule(input);
  if (!rule) return;
  Require(std::abs(rule->stdOffset) <= 26 * 3600 && std::abs(rule->dstOffset) <= 26 * 3600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'Q': CheckQuery(input); break;
    case 'Z': CheckZone(input); break;
    case 'R': CheckRule(input); break;
    default: break;
  }
  return 0;
}
