#pragma once

// A report of any period as a CSV or an XLSX download, written row by row into a sink that takes
// the next part of the file's bytes, so that a reply can send the parts as they come.
//
// CSV: the report's rows as the JSON has them (key, the issue or worker columns of its grouping,
// seconds, hours, entries), then a total row. XLSX (libxlsxwriter, rows written out as they come):
// a sheet "Summary" (a header row, a row per report row with hours as numbers shown 0.00, a total
// row, then the period and its time zone) and a sheet "Entries" (every counted entry: its time in
// the report's zone as a date-time, issue id, issue, worker id, worker, hours). Text from the
// tracker is written as text, never as a formula.

#include "model/report_records.h"

#include <errors/error.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace delivery::web::api::restricted {

// Takes the next part of an export's bytes.
using ExportSink = std::function<void(std::string_view part)>;

// The whole CSV of `report`, in parts.
void WriteReportCSV(const model::Report& report, const ExportSink& sink);

// An XLSX being written: the summary first, then the entries in order, then Finish. It writes to
// a private temporary file (libxlsxwriter 1.1.4 cannot write to memory), removed on every path.
// Every call blocks on the file: call it off the loop.
class ReportXLSX {
 public:
  // Errors when the temporary file or the workbook cannot be made.
  static errors::Result<std::unique_ptr<ReportXLSX>> Open(const model::Report& report);
  ReportXLSX(const ReportXLSX&) = delete;
  ReportXLSX& operator=(const ReportXLSX&) = delete;
  ~ReportXLSX();

  // One entry, its time shown at `offset` seconds from UTC.
  void Entry(const model::ReportEntry& entry, std::int64_t offset);
  // Closes the workbook; its bytes then come from NextPart.
  errors::Result<void> Finish();
  // The next part of the finished file (at most 64 KiB); empty at its end.
  errors::Result<std::string> NextPart();

 private:
  struct Book;
  explicit ReportXLSX(std::unique_ptr<Book> book);
  std::unique_ptr<Book> book_;
};

// "report_<owner>-<name>_<from>_<to>.<extension>", owner and name with every character outside
// A-Z, a-z, 0-9, '.', '_' and '-' replaced by '_'; "repo-<id>" for a repository the tracker no
// longer has.
std::string ReportFileName(const std::optional<model::Repository>& repo, const model::Report& report,
                           std::string_view extension);

}  // namespace delivery::web::api::restricted
