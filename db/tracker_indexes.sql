-- Covering indexes for the time-tracking reports and the repository grants. Optional: the issue
-- tracker owns issue and tracked_time, so this file is kept apart from schema.sql and applied only
-- where the tracker's administrator agrees (scripts/run and the benchmarks apply it). Every
-- statement may run again on a database that already has the indexes.
--
-- tracked_time is always reached from an issue (tt.issue_id = i.id, i.repo_id = ?), then filtered
-- on a range of created_unix (quarters, issue report) and on deleted (years, quarters); time and
-- user_id are what the reports read. With these five columns each report reads the index alone,
-- one short range per issue, instead of every entry of the issue from the table.
CREATE INDEX IF NOT EXISTS `idx_tracked_time_issue_created_report`
  ON `tracked_time` (`issue_id`, `created_unix`, `deleted`, `time`, `user_id`);

-- The issues of one repository in the order of the issue report, with the columns it reads (the
-- id comes with every secondary index), so the report never reads the issue rows themselves.
CREATE INDEX IF NOT EXISTS `idx_issue_repo_created`
  ON `issue` (`repo_id`, `created_unix`, `name`);

-- The grant look-ups (by customer, by customer and repository) answered from the index.
CREATE INDEX IF NOT EXISTS `idx_customer_repo_accesses_user_repo`
  ON `customer_repo_accesses` (`user_id`, `repo_id`);
