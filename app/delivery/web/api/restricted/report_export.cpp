#include "delivery/web/api/restricted/report_export.h"

#include "utils/csv/csv.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace delivery::web::api::restricted {

namespace {

constexpr std::size_t kPartSize = 64 * 1024;
// The rows a sheet holds, its header included.
constexpr std::int64_t kSheetRows = 1'048'576;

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

Columns ColumnsOf(const model::Report& report) {
  if (report.By == "issue") return Columns::kIssue;
  if (report.By == "worker") return Columns::kWorker;
  return Columns::kCalendar;
}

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
      utils::csv::AppendRecord(out,
                               {row.Key, row.Key, utils::csv::NeutraliseFormula(row.IssueName), seconds, hours, count});
    } else {
      utils::csv::AppendRecord(
          out, {row.Key, row.Key, utils::csv::NeutraliseFormula(row.WorkerName.value_or("")), seconds, hours, count});
    }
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
    utils::csv::AppendRecord(out, {"total", "", "", total, totalHours, totalEntries});
  }
  sink(out);
}

struct ReportXLSX::Book {
  std::string path;
  std::vector<char> tmpdir;
  lxw_workbook* workbook = nullptr;
  lxw_worksheet* entries = nullptr;
  lxw_format* hours = nullptr;
  lxw_format* time = nullptr;
  lxw_format* bold = nullptr;
  std::int64_t nextRow = 1;
  bool full = false;
  std::ifstream file;  // the finished workbook, read back

  ~Book() {
    // A workbook never closed still owns its memory and temporary files.
    if (workbook != nullptr) lxw_workbook_free(workbook);
    if (!path.empty()) std::remove(path.c_str());
  }
};

ReportXLSX::ReportXLSX(std::unique_ptr<Book> book) : book_(std::move(book)) {}
ReportXLSX::~ReportXLSX() = default;

errors::Result<std::unique_ptr<ReportXLSX>> ReportXLSX::Open(const model::Report& report) {
  auto book = std::make_unique<Book>();
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return errors::Fail(errors::Error::New("no temporary folder: " + ec.message()));
  std::string pattern = (dir / "kelvra-report-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return errors::Fail(errors::Error::New("cannot make a temporary file"));
  close(fd);
  book->path = pattern;
  // The C API takes a writable string; the book keeps it as long as the workbook lives.
  const std::string tmpdir = dir.string();
  book->tmpdir.assign(tmpdir.begin(), tmpdir.end());
  book->tmpdir.push_back('\0');
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = book->tmpdir.data();
  book->workbook = workbook_new_opt(book->path.c_str(), &options);
  if (book->workbook == nullptr) return errors::Fail(errors::Error::New("cannot start the workbook"));
  lxw_workbook* wb = book->workbook;
  book->hours = workbook_add_format(wb);
  format_set_num_format(book->hours, "0.00");
  book->time = workbook_add_format(wb);
  format_set_num_format(book->time, "yyyy-mm-dd hh:mm:ss");
  book->bold = workbook_add_format(wb);
  format_set_bold(book->bold);

  // The summary is short and known before the entries: written whole now, as constant memory
  // writes one sheet's rows in order.
  lxw_worksheet* summary = workbook_add_worksheet(wb, "Summary");
  book->entries = workbook_add_worksheet(wb, "Entries");
  if (summary == nullptr || book->entries == nullptr) return errors::Fail(errors::Error::New("cannot add the sheets"));
  const Columns columns = ColumnsOf(report);
  std::vector<const char*> header{"Period"};
  if (columns == Columns::kIssue) header = {"Issue ID", "Issue"};
  if (columns == Columns::kWorker) header = {"Worker ID", "Worker"};
  for (const char* title : {"Hours", "Seconds", "Entries"}) header.push_back(title);
  for (std::size_t c = 0; c < header.size(); ++c) {
    worksheet_write_string(summary, 0, static_cast<lxw_col_t>(c), header[c], book->bold);
  }
  lxw_row_t row = 1;
  std::int64_t entries = 0;
  for (const model::ReportRow& r : report.Rows) {
    lxw_col_t col = 0;
    if (columns == Columns::kCalendar) {
      worksheet_write_string(summary, row, col++, r.Key.c_str(), nullptr);
    } else {
      const auto id = static_cast<double>(columns == Columns::kIssue ? r.IssueID.value_or(0) : r.WorkerID.value_or(0));
      worksheet_write_number(summary, row, col++, id, nullptr);
      const std::string name = columns == Columns::kIssue ? r.IssueName : r.WorkerName.value_or("");
      worksheet_write_string(summary, row, col++, name.c_str(), nullptr);
    }
    worksheet_write_number(summary, row, col++, static_cast<double>(r.Seconds) / 3600, book->hours);
    worksheet_write_number(summary, row, col++, static_cast<double>(r.Seconds), nullptr);
    worksheet_write_number(summary, row, col++, static_cast<double>(r.Entries), nullptr);
    entries += r.Entries;
    ++row;
  }
  const lxw_col_t firstNumber = columns == Columns::kCalendar ? 1 : 2;
  worksheet_write_string(summary, row, 0, "Total", book->bold);
  worksheet_write_number(summary, row, firstNumber, static_cast<double>(report.TotalSeconds) / 3600, book->hours);
  worksheet_write_number(summary, row, firstNumber + 1, static_cast<double>(report.TotalSeconds), nullptr);
  worksheet_write_number(summary, row, firstNumber + 2, static_cast<double>(entries), nullptr);
  row += 2;
  const std::string period =
      fmt::format("{} to {}, both included, days cut in {}", report.From, report.To, report.TimeZone);
  worksheet_write_string(summary, row, 0, period.c_str(), nullptr);
  worksheet_set_column(summary, 0, 0, columns == Columns::kCalendar ? 12 : 10, nullptr);
  worksheet_set_column(summary, 1, 1, columns == Columns::kCalendar ? 10 : 40, nullptr);

  lxw_col_t c = 0;
  for (const char* title : {"Time", "Issue ID", "Issue", "Worker ID", "Worker", "Hours"}) {
    worksheet_write_string(book->entries, 0, c++, title, book->bold);
  }
  worksheet_set_column(book->entries, 0, 0, 20, nullptr);
  worksheet_set_column(book->entries, 2, 2, 40, nullptr);
  worksheet_set_column(book->entries, 4, 4, 20, nullptr);
  return std::unique_ptr<ReportXLSX>(new ReportXLSX(std::move(book)));
}

void ReportXLSX::Entry(const model::ReportEntry& entry, std::int64_t offset) {
  Book& b = *book_;
  if (b.nextRow >= kSheetRows - 1) {
    if (!b.full) {
      worksheet_write_string(b.entries, static_cast<lxw_row_t>(b.nextRow), 0, "more entries than a sheet holds",
                             nullptr);
      b.full = true;
    }
    return;
  }
  const auto row = static_cast<lxw_row_t>(b.nextRow++);
  const std::chrono::sys_seconds local{std::chrono::seconds(entry.Created + offset)};
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  const int year = static_cast<int>(ymd.year());
  if (year >= 1900 && year <= 9999) {
    lxw_datetime dt{year,
                    static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())),
                    static_cast<int>(hms.hours().count()),
                    static_cast<int>(hms.minutes().count()),
                    static_cast<double>(hms.seconds().count())};
    worksheet_write_datetime(b.entries, row, 0, &dt, b.time);
  } else {
    // Before the spreadsheet's calendar: the same reading as text.
    const std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year,
                                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                         hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    worksheet_write_string(b.entries, row, 0, text.c_str(), nullptr);
  }
  worksheet_write_number(b.entries, row, 1, static_cast<double>(entry.IssueID), nullptr);
  worksheet_write_string(b.entries, row, 2, entry.IssueName.c_str(), nullptr);
  worksheet_write_number(b.entries, row, 3, static_cast<double>(entry.WorkerID), nullptr);
  worksheet_write_string(b.entries, row, 4, entry.WorkerName.value_or("").c_str(), nullptr);
  worksheet_write_number(b.entries, row, 5, static_cast<double>(entry.Seconds) / 3600, b.hours);
}

errors::Result<void> ReportXLSX::Finish() {
  Book& b = *book_;
  const lxw_error closed = workbook_close(b.workbook);
  b.workbook = nullptr;
  if (closed != LXW_NO_ERROR) {
    return errors::Fail(errors::Error::New(fmt::format("cannot write the workbook: {}", lxw_strerror(closed))));
  }
  b.file.open(b.path, std::ios::binary);
  if (!b.file) return errors::Fail(errors::Error::New("cannot read the workbook back"));
  return {};
}

errors::Result<std::string> ReportXLSX::NextPart() {
  std::ifstream& in = book_->file;
  if (!in) return std::string();  // the end was reached by the read before
  std::string part(kPartSize, '\0');
  in.read(part.data(), static_cast<std::streamsize>(part.size()));
  if (in.bad()) return errors::Fail(errors::Error::New("cannot read the workbook back"));
  part.resize(static_cast<std::size_t>(in.gcount()));
  return part;
}

std::string ReportFileName(const std::optional<model::Repository>& repo, const model::Report& report,
                           std::string_view extension) {
  const std::string name =
      repo ? FileNamePart(repo->Owner) + "-" + FileNamePart(repo->Name) : fmt::format("repo-{}", report.RepoID);
  return fmt::format("report_{}_{}_{}.{}", name, report.From, report.To, extension);
}

}  // namespace delivery::web::api::restricted
