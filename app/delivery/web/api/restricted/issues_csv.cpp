/*
 * Builds the header, the records and the download name of the issues report. The caller appends
 * records to its own string, so it can send the text in batches.
 */
#include "delivery/web/api/restricted/issues_csv.h"

#include "utils/csv/csv.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace delivery::web::api::restricted {

namespace {

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Quotes and slashes are
// replaced as well, which keeps the name intact inside a quoted header value.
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

}  // namespace

std::string IssuesCSVHeader() {
  std::string out;
  // The order must match the values in AppendIssuesCSVRecord; nothing else ties them together.
  utils::csv::AppendRecord(out, {"IssueID", "IssueName", "CreatedDate", "TotalHoursSpent", "UserID", "UserName"});
  return out;
}

void AppendIssuesCSVRecord(std::string& out, const model::IssueTimeSummary& row) {
  // Through the JSON form, so that the values are written exactly as get-issues writes them.
  const nlohmann::ordered_json j = row;
  utils::csv::AppendRecord(out, {j.at("IssueID").dump(), utils::csv::NeutraliseFormula(row.IssueName),
                                 j.at("CreatedDate").get_ref<const std::string&>(), j.at("TotalHoursSpent").dump(),
                                 j.at("UserID").dump(), utils::csv::NeutraliseFormula(row.UserName.value_or(""))});
}

std::string IssuesCSVFileName(const std::optional<model::Repository>& repo, std::uint64_t repoID, std::uint64_t year,
                              std::uint64_t quarter) {
  // Owner "my org" and name "web.app" give issues_my_org-web.app_2024_Q3.csv; without a
  // repository, id 42 gives issues_repo-42_2024_Q3.csv.
  const std::string name =
      repo ? FileNamePart(repo->Owner) + "-" + FileNamePart(repo->Name) : fmt::format("repo-{}", repoID);
  return fmt::format("issues_{}_{}_Q{}.csv", name, year, quarter);
}

}  // namespace delivery::web::api::restricted
