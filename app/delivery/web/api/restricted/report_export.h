#pragma once

// A report of any period as a CSV or an XLSX download, written row by row into a sink that takes
// the next part of the file's bytes, so that a reply can send the parts as they come.
//
// CSV: the report's rows as the JSON has them (key, the issue or worker columns of its grouping,
// seconds, hours, entries), then a total row. XLSX (rows written out as they come):
// a sheet "Summary" (a header row, a row per report row with hours as numbers shown 0.00, a total
// row, then the period and its time zone) and a sheet "Entries" (every counted entry: its time in
// the report's zone as a date-time, issue id, issue, worker id, worker, hours). Text from the
// tracker is written as text, never as a formula.

#include "model/report_records.h"

#include <xlsx/workbook.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace delivery::web::api::restricted {

// Takes the next part of an export's bytes.
using ExportSink = std::function<void(std::string_view part)>;

// The whole CSV of `report`, in parts.
void WriteReportCSV(const model::Report& report, const ExportSink& sink);

// An XLSX of a report, made as it is sent: the summary at once, then the entries in order, then
// Finish; after each call the file's next bytes wait in TakeOutput. Encoding and compressing are
// CPU work: call them off the loop.
class ReportXLSX {
 public:
  // `names`: those of every entry to come.
  ReportXLSX(const model::Report& report, const model::ReportNames& names);

  // One entry, its time shown at `offset` seconds from UTC.
  void Entry(const model::ReportEntry& entry, std::int64_t offset);
  void Finish();
  // The bytes made since the last call.
  std::string TakeOutput() { return book_.TakeOutput(); }

 private:
  xlsx::Workbook book_;
  // Each name is written once, in the book's table of texts: the entries' cells name its index.
  std::unordered_map<std::uint64_t, std::uint32_t> issueText_;
  std::unordered_map<std::uint64_t, std::uint32_t> workerText_;
  std::int64_t nextRow_ = 1;
  bool full_ = false;
};

// "report_<owner>-<name>_<from>_<to>.<extension>", owner and name with every character outside
// A-Z, a-z, 0-9, '.', '_' and '-' replaced by '_'; "repo-<id>" for a repository the tracker no
// longer has.
std::string ReportFileName(const std::optional<model::Repository>& repo, const model::Report& report,
                           std::string_view extension);

}  // namespace delivery::web::api::restricted
