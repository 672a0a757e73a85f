#include "repository/report_repo.h"

#include "utils/calendar/calendar.h"

namespace service::repoService {

Statement RepositoriesStatement(std::uint64_t userID) {
  return {"SELECT repo_id FROM customer_repo_accesses WHERE user_id = ?", {userID}};
}

Statement RepositoryNamesStatement(std::uint64_t userID) {
  return {
      "SELECT DISTINCT r.id, r.owner_name, r.name FROM customer_repo_accesses a"
      " JOIN repository r ON r.id = a.repo_id WHERE a.user_id = ? ORDER BY r.owner_name, r.name, r.id",
      {userID}};
}

Statement RepositoryStatement(std::uint64_t repo) {
  return {"SELECT id, owner_name, name FROM repository WHERE id = ?", {repo}};
}

Statement YearSpanStatement(std::uint64_t repo) {
  return {
      "SELECT MIN(tt.created_unix), MAX(tt.created_unix)"
      " FROM tracked_time tt JOIN issue i ON tt.issue_id = i.id"
      " WHERE i.repo_id = ? AND tt.deleted = FALSE",
      {repo}};
}

Statement QuarterSumsStatement(std::uint64_t repo, std::uint64_t year) {
  // The year's range and the starts of Q2 to Q4 in local time; an empty range matches nothing.
  const UnixRange y = YearRange(year);
  const UnixRange q2 = QuarterRange(year, 2);
  const UnixRange q3 = QuarterRange(year, 3);
  const UnixRange q4 = QuarterRange(year, 4);
  return {
      "SELECT CASE WHEN tt.created_unix < ? THEN 1 WHEN tt.created_unix < ? THEN 2"
      " WHEN tt.created_unix < ? THEN 3 ELSE 4 END AS q, SUM(tt.time) AS seconds"
      " FROM tracked_time tt"
      " JOIN issue i ON i.id = tt.issue_id"
      " JOIN repository r ON i.repo_id = r.id"
      " WHERE tt.created_unix >= ? AND tt.created_unix < ? AND r.id = ? AND tt.deleted = FALSE"
      " GROUP BY q",
      {q2.from, q3.from, q4.from, y.from, y.to, repo}};
}

Statement IssuesStatement(std::uint64_t repo, std::uint64_t year, std::uint64_t quarter) {
  const UnixRange q = QuarterRange(year, quarter);
  // i.created_unix joins the grouping only so the ordering column is grouped too (it depends on
  // i.id); the rows are those of issue and tracker user. Issue and user ids break ties, so that
  // pages of the same report neither repeat nor skip rows.
  return {
      "SELECT i.id AS issue_id, i.name AS issue_name, i.created_unix AS issue_created_at,"
      " ROUND(SUM(tt.time) / 3600.0, 2) AS total_hours_spent"
      " FROM issue i"
      " JOIN tracked_time tt ON tt.issue_id = i.id"
      " JOIN `user` u ON u.id = tt.user_id"
      " WHERE i.repo_id = ? AND tt.created_unix >= ? AND tt.created_unix < ?"
      " GROUP BY i.id, i.name, i.created_unix, u.id, u.full_name"
      " ORDER BY i.created_unix, i.id, u.id",
      {repo, q.from, q.to}};
}

errors::Result<Repository> ScanRepository(const sql::Row& row) {
  Repository r;
  if (auto ok = row.Scan(r.ID, r.Owner, r.Name); !ok) return errors::Fail(ok.error());
  return r;
}

}  // namespace service::repoService
