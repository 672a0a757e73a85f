#pragma once

// The issues report of one quarter as a CSV download.

#include "model/report_records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace delivery::web::api::restricted {

// The file is the header record, with the member names of the JSON rows, then one record per
// row with the values as the JSON has them (numbers with a dot, the same date text); a tracker
// user without a row has an empty name. Names that a spreadsheet would run as a formula start
// with an apostrophe.
std::string IssuesCSVHeader();
// Appends the record of `row` to `out`.
void AppendIssuesCSVRecord(std::string& out, const model::IssueTimeSummary& row);

// "issues_<owner>-<name>_<year>_Q<quarter>.csv" with every character outside A-Z, a-z, 0-9, '.',
// '_' and '-' of owner and name replaced by '_'; "repo-<id>" stands for a repository the tracker
// no longer has.
std::string IssuesCSVFileName(const std::optional<model::Repository>& repo, std::uint64_t repoID, std::uint64_t year,
                              std::uint64_t quarter);

}  // namespace delivery::web::api::restricted
