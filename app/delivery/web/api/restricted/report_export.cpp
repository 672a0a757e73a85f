/*
 * Turns a finished report into download bytes, either as CSV pushed to a sink in parts or as a
 * two-sheet workbook grown entry by entry. Both formats take their columns from the report's
 * grouping and add up the entry count from the rows, while the total seconds come from the report
 * itself. The workbook's constructor completes the summary and leaves the second sheet open, so
 * calls to Entry can follow directly and Finish must come last, once.
 */
#include "delivery/web/api/restricted/report_export.h"

#include "utils/csv/csv.h"

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace delivery::web::api::restricted {

namespace {

// A threshold, not a cap: the CSV buffer is tested after a whole record has been appended, so a
// part can run over it, and only the last part can be shorter.
constexpr std::size_t kPartSize = 64 * 1024;
// zlib's level 2: as fast as level 1 on the sheets' XML (about 440 MB/s), a file a tenth smaller;
// the default level takes twice as long for a third less.
constexpr int kCompression = 2;
// The rows a sheet holds, its header included.
constexpr std::int64_t kSheetRows = 1'048'576;

// Works byte by byte with explicit ranges, so the result keeps the input's length and does not
// depend on the locale. A letter of two UTF-8 bytes becomes two underscores.
std::string FileNamePart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                       ch == '_' || ch == '-';
    out += plain ? ch : '_';
  }
  return out;
}

enum class Columns { kCalendar, kIssue, kWorker };

// Any grouping other than these two gets the calendar layout with its single label column, so a
// new grouping with an id and a name needs a case here and in both writers.
Columns ColumnsOf(const model::Report& report) {
  if (report.By == "issue") return Columns::kIssue;
  if (report.By == "worker") return Columns::kWorker;
  return Columns::kCalendar;
}

// The JSON writer gives digits that read back as the same double, with a point in any locale: 5400
// becomes 1.5 and 3600 becomes 1.0.
std::string Hours(std::int64_t seconds) { return nlohmann::json(static_cast<double>(seconds) / 3600).dump(); }

}  // namespace

void WriteReportCSV(const model::Report& report, const ExportSink& sink) {
  const Columns columns = ColumnsOf(report);
  std::string out;
  switch (columns) {
    case Columns::kCalendar: utils::csv::AppendRecord(out, {"key", "seconds", "hours", "entries"}); break;
    case Columns::kIssue:
      utils::csv::AppendRecord(out, {"key", "issue_id", "issue_name", "seconds", "hours", "entries"});
      break;
    case Columns::kWorker:
      utils::csv::AppendRecord(out, {"key", "worker_id", "worker_name", "seconds", "hours", "entries"});
      break;
  }
  std::int64_t entries = 0;
  for (const model::ReportRow& row : report.Rows) {
    const std::string seconds = std::to_string(row.Seconds);
    const std::string hours = Hours(row.Seconds);
    const std::string count = std::to_string(row.Entries);
    entries += row.Entries;
    if (columns == Columns::kCalendar) {
      utils::csv::AppendRecord(out, {row.Key, seconds, hours, count});
    } else if (columns == Columns::kIssue) {
      // The row's key doubles as the issue id, so the first two columns are equal. The name is
      // free text, hence the formula guard on it alone.
      utils::csv::AppendRecord(out,
                               {row.Key, row.Key, utils::csv::NeutraliseFormula(row.IssueName), seconds, hours, count});
    } else {
      utils::csv::AppendRecord(
          out, {row.Key, row.Key, utils::csv::NeutraliseFormula(row.WorkerName.value_or("")), seconds, hours, count});
    }
    // Flushing between records bounds the buffer on long reports and never splits a record. The
    // sink sees a view of this buffer, which is cleared next, so it must use or copy the bytes
    // before it returns.
    if (out.size() >= kPartSize) {
      sink(out);
      out.clear();
    }
  }
  const std::string total = std::to_string(report.TotalSeconds);
  const std::string totalHours = Hours(report.TotalSeconds);
  const std::string totalEntries = std::to_string(entries);
  if (columns == Columns::kCalendar) {
    utils::csv::AppendRecord(out, {"total", total, totalHours, totalEntries});
  } else {
    // The two empty fields stand under the id and name columns, keeping the totals below their own
    // headings.
    utils::csv::AppendRecord(out, {"total", "", "", total, totalHours, totalEntries});
  }
  // Reached for a report without rows too, so the sink gets at least one part, holding the header
  // and the total.
  sink(out);
}

ReportXLSX::ReportXLSX(const model::Report& report, const model::ReportNames& names)
    : book_({"Summary", "Entries"}, kCompression, true) {
  using xlsx::Style;
  const Columns columns = ColumnsOf(report);
  const std::vector<xlsx::ColumnWidth> summaryWidths{{0, 0, columns == Columns::kCalendar ? 12.0 : 10.0},
                                                     {1, 1, columns == Columns::kCalendar ? 10.0 : 40.0}};
  book_.StartSheet(summaryWidths);
  std::vector<const char*> header{"Period"};
  if (columns == Columns::kIssue) header = {"Issue ID", "Issue"};
  if (columns == Columns::kWorker) header = {"Worker ID", "Worker"};
  for (const char* title : {"Hours", "Seconds", "Entries"}) header.push_back(title);
  book_.StartRow();
  for (const char* title : header) book_.Text(title, Style::kBold);
  book_.EndRow();
  std::int64_t entries = 0;
  for (const model::ReportRow& r : report.Rows) {
    book_.StartRow();
    if (columns == Columns::kCalendar) {
      book_.Text(r.Key);
    } else {
      // A row without an id shows 0, which keeps the later cells in their columns.
      const auto id = columns == Columns::kIssue ? r.IssueID.value_or(0) : r.WorkerID.value_or(0);
      book_.Number(static_cast<double>(id));
      book_.Text(columns == Columns::kIssue ? r.IssueName : r.WorkerName.value_or(""));
    }
    book_.Number(static_cast<double>(r.Seconds) / 3600, Style::kTwoDecimals);
    book_.Number(static_cast<double>(r.Seconds));
    book_.Number(static_cast<double>(r.Entries));
    book_.EndRow();
    entries += r.Entries;
  }
  book_.StartRow();
  book_.Text("Total", Style::kBold);
  // Fills the name column, so that the total hours land in the third column as in the rows above.
  if (columns != Columns::kCalendar) book_.Empty();
  book_.Number(static_cast<double>(report.TotalSeconds) / 3600, Style::kTwoDecimals);
  book_.Number(static_cast<double>(report.TotalSeconds));
  book_.Number(static_cast<double>(entries));
  book_.EndRow();
  book_.StartRow();
  book_.EndRow();
  book_.StartRow();
  book_.Text(fmt::format("{} to {}, both included, days cut in {}", report.From, report.To, report.TimeZone));
  book_.EndRow();
  book_.EndSheet();

  // Names are shared before any entry is written, because Entry only looks up the indexes stored
  // here. Empty names are left out, and their entries get an empty cell.
  for (const auto& [id, name] : names.Issues) {
    if (!name.empty()) issueText_.emplace(id, book_.Share(name));
  }
  for (const auto& [id, name] : names.Workers) {
    if (!name.empty()) workerText_.emplace(id, book_.Share(name));
  }
  // Columns count from zero: 0, 2 and 4 are the time, the issue and the worker.
  const std::vector<xlsx::ColumnWidth> entryWidths{{0, 0, 20}, {2, 2, 40}, {4, 4, 20}};
  book_.StartSheet(entryWidths);
  book_.StartRow();
  for (const char* title : {"Time", "Issue ID", "Issue", "Worker ID", "Worker", "Hours"}) {
    book_.Text(title, Style::kBold);
  }
  book_.EndRow();
}

void ReportXLSX::Entry(const model::ReportEntry& entry, std::int64_t offset) {
  using xlsx::Style;
  // nextRow_ counts the rows used, starting at 1 for the header. Entries stop at 1,048,575 rows,
  // which leaves the sheet's last row for the notice; full_ makes sure it is written once, and
  // later entries are dropped.
  if (nextRow_ >= kSheetRows - 1) {
    if (!full_) {
      book_.StartRow();
      book_.Text("more entries than a sheet holds");
      book_.EndRow();
      full_ = true;
    }
    return;
  }
  ++nextRow_;
  book_.StartRow();
  // The offset is added before conversion, so the cell holds the local clock reading: 23:30 UTC
  // with an offset of 3600 shows as 00:30 the next day.
  const std::int64_t local = entry.Created + offset;
  if (const auto serial = xlsx::DateTimeSerial(local)) {
    book_.Number(*serial, Style::kDateTime);
  } else {
    // Outside the spreadsheet's calendar: the same reading as text.
    const std::chrono::sys_seconds at{std::chrono::seconds(local)};
    // Rounds down rather than towards zero, so a time before 1970 still leaves a non-negative time
    // of day.
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{at - day};
    book_.Text(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                           hms.minutes().count(), hms.seconds().count()));
  }
  book_.Number(static_cast<double>(entry.IssueID));
  const auto text = [this](const std::unordered_map<std::uint64_t, std::uint32_t>& texts, std::uint64_t id) {
    if (const auto it = texts.find(id); it != texts.end()) {
      book_.Shared(it->second);
    } else {
      // An id without a stored name still takes up its cell, or the columns after it would shift
      // left.
      book_.Empty();
    }
  };
  text(issueText_, entry.IssueID);
  book_.Number(static_cast<double>(entry.WorkerID));
  text(workerText_, entry.WorkerID);
  book_.Number(static_cast<double>(entry.Seconds) / 3600, Style::kTwoDecimals);
  book_.EndRow();
}

// Closes the entries sheet the constructor opened, then the book, so no Entry may follow. The last
// bytes still have to be fetched with TakeOutput.
void ReportXLSX::Finish() {
  book_.EndSheet();
  book_.Finish();
}

std::string ReportFileName(const std::optional<model::Repository>& repo, const model::Report& report,
                           std::string_view extension) {
  // The parts are cleaned one at a time: owner "acme inc" and name "shop" give "acme_inc-shop",
  // and without a repository, report id 7 gives "repo-7".
  const std::string name =
      repo ? FileNamePart(repo->Owner) + "-" + FileNamePart(repo->Name) : fmt::format("repo-{}", report.RepoID);
  return fmt::format("report_{}_{}_{}.{}", name, report.From, report.To, extension);
}

}  // namespace delivery::web::api::restricted
